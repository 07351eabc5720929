// The client's entry: settles its files, starts the runtime and waits for a
// stop signal.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>

#include "app/banner.h"
#include "app/browser.h"
#include "app/check.h"
#include "app/console_start.h"
#include "app/fatal.h"
#include "app/instance_lock.h"
#include "app/options.h"
#include "app/paths.h"
#include "app/reload.h"
#include "app/runtime.h"
#include "app/sd_notify.h"
#include "app/status_cmd.h"
#include "client/client.h"
#include "common/log.h"
#include "common/stdio.h"
#include "common/timing.h"
#include "console/server.h"
#include "net/hostport.h"
#include "net/net.h"
#include "net/proxy_url.h"
#include "net/tls_client.h"

using namespace kestrune;

namespace {

// Returns only for a command line that can run. Help ends with status 0 and a bad command line
// with 2, and both print the option list on standard error.
Options parseOrExit(int argc, char** argv) {
  ParsedOptions p = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  switch (p.outcome) {
    case ParsedOptions::Outcome::Help:
      WriteStderr(OptionList());
      std::exit(0);
    case ParsedOptions::Outcome::Bad:
      WriteStderr(p.complaint + "\n" + OptionList());
      std::exit(2);
    case ParsedOptions::Outcome::Run:
      break;
  }
  return p.opts;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts = parseOrExit(argc, argv);
  // The three query modes return before the data directory is made or locked, so they can be used
  // beside a running client. When several are given, -version wins over -status and -status over
  // -check.
  if (opts.version) {
    WriteStdout(Format("kestrune-client %s (proto %s, %s/%s)\n", kClientVersion, kProtoVersion, kOS,
                       kArch));
    WriteStdout(TlsAvailable() ? Format("TLS：%s\n", TlsLibraryText())
                               : std::string("TLS：此版本不含（构建时没有 OpenSSL）\n"));
    FlushStdout(Timing{}.stdoutFlush);
    return 0;
  }
  if (opts.status) {
    StatusOutcome s = ShowStatus(opts);
    if (!s.out.empty()) WriteStdout(s.out);
    FlushStdout(Timing{}.stdoutFlush);
    // -q drops the failure text too, which leaves the exit status as the only sign that no client
    // answered.
    if (!s.err.empty() && !opts.quiet) WriteStderr(s.err);
    return s.status;
  }
  if (opts.check) {
    CheckOutcome c = CheckConfiguration(opts);
    if (!c.out.empty()) WriteStdout(c.out);
    FlushStdout(Timing{}.stdoutFlush);
    if (!c.err.empty()) WriteStderr(c.err);
    return c.status;
  }

  // Shorter waits for the tests only; never read from the configuration.
  Timing timing;
  if (const char* t = std::getenv("KESTRUNE_TEST_TIMING")) {
    if (Error e = ParseTiming(t, timing)) fatal("KESTRUNE_TEST_TIMING: %v", e);
  }

  std::string dataDir = SettleDataDir(opts.dir);
  // The order matters: the lock file lives in the data directory, so the directory is made first,
  // and the lock is taken before the configuration is loaded, so a second client is turned away
  // before it gets that far.
  if (Error e = MakeDirAll(dataDir, 0755)) fatal("无法创建数据目录 %s: %v", dataDir, e);
  if (Error e = LockDataDir(dataDir)) fatal("%s", *e);
  std::string configPath = opts.config.empty() ? JoinPath(dataDir, "config.json") : opts.config;
  LoadResult loaded = LoadConfig(configPath);
  if (loaded.err) fatal("加载配置失败: %v", loaded.err);
  std::shared_ptr<Config> cfg = loaded.cfg;
  const Overrides overrides = OverridesOf(opts);
  overrides.ApplyTo(*cfg);

  std::shared_ptr<Logger> log = NewLogger(LogDirFor(dataDir, cfg->LogDir), 800);
  banner(kClientVersion, dataDir, configPath, loaded.firstRun);
  // The load warnings wait until here because the log directory itself comes from the loaded
  // configuration.
  for (const std::string& w : loaded.warnings) log->Warn("%s", w);

  RaiseFileLimit();
  // Without this, a write to a connection the peer has closed could end the whole process;
  // ignored, it comes back as an ordinary write error.
  std::signal(SIGPIPE, SIG_IGN);
  boost::asio::io_context io(IoThreadCount());
  // The pool starts before the client has queued anything. Without this guard run() would find no
  // work, return, and let the threads end.
  auto work = boost::asio::make_work_guard(io);
  StartThreadPool(io, [log](const std::string& what) { log->Error("任务异常结束：%s", what); });

  auto client = Client::New(cfg, ensureSlash(dataDir), log, io.get_executor(), timing);
  client->KeepOverrides(overrides);
  Readiness readiness;
  // Taken down before the client starts, so the report printed further below describes the
  // settings this start began with. The proxy goes in masked because its URL may hold a password.
  Error missing = cfg->Ready();
  readiness.ready = !missing;
  readiness.reason = missing.value_or("");
  readiness.serverAddr = cfg->ServerAddr;
  readiness.controlPort = cfg->ControlPort;
  readiness.clientName = cfg->ClientName;
  readiness.proxy = MaskProxyURL(cfg->ServerProxy);
  readiness.tls = cfg->ServerTLS;
  std::string consoleURL = "http://" + JoinHostPort(cfg->LocalWebBind, cfg->LocalWebPort) + "/";

  // Without a console the file is the only way to complete the settings.
  if (opts.noWeb) client->WatchConfigFile();
  client->Start();

  std::shared_ptr<console::LocalWeb> web;
  if (!opts.noWeb) {
    web = StartConsole(client, log, io.get_executor(), timing.headerLimit);
    if (web) {
      WriteStdout(Format(" 配置界面：%s\n", consoleURL));
      // Incomplete settings open the page even without -open, since the console is where they can
      // be completed.
      if (!readiness.ready || opts.open)
        openBrowserLater(io.get_executor(), consoleURL, timing.browserDelay);
    }
  }
  // Comes after the console's start because the handler takes over its pointer; a null one is
  // passed on as well, so that a later reload can try again.
  ReloadOnHangup(io.get_executor(), {client, log, timing.headerLimit, !opts.noWeb, web});

  WriteStdout(ReadinessReport(readiness, opts.noWeb, configPath));
  // Taken over before the tip appears, so that a Ctrl+C prompted by it
  // always gets the orderly stop.
  BlockStopSignals();
  WriteStdout(" [提示] 按 Ctrl+C 停止服务\n\n");
  // Sent once the stop signals are blocked, so a stop that the service manager requests right
  // after READY=1 still takes the orderly path.
  NotifyReady(io.get_executor());
  WaitStopSignal();

  WriteStdout("\n正在停止...\n");
  NotifyStopping();
  client->Close();
  log->Info("客户端已停止");
  FlushStdout(timing.stdoutFlush);
  // The detached pool threads are still running, so main must not return and destroy the
  // io_context under them. _exit skips destructors and exit handlers, which is why standard output
  // is flushed by hand just before.
  _exit(0);
}
