#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "client/connection_settings.h"
#include "client/status_view.h"
#include "common/error.h"
#include "common/log.h"
#include "common/result.h"
#include "common/timing.h"
#include "config/config.h"
#include "forward/forwarder.h"
#include "forward/local_tunnel.h"
#include "net/server_stream.h"
#include "net/tls_client.h"
#include "proto/message.h"

namespace kestrune {

class ControlConn;
class ControlReader;
class StopSignal;
class WatchList;

inline constexpr const char* kClientVersion = "1.0.0";
inline constexpr const char* kProtoVersion = "1.0.0";
inline constexpr const char* kOS = "linux";
// The processor this build runs on, in the names the server side knows
// (those of Go's GOARCH).
#if defined(__x86_64__)
inline constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
inline constexpr const char* kArch = "arm64";
#elif defined(__arm__)
inline constexpr const char* kArch = "arm";
#elif defined(__i386__)
inline constexpr const char* kArch = "386";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr const char* kArch = "riscv64";
#elif defined(__mips64) && defined(__MIPSEL__)
inline constexpr const char* kArch = "mips64le";
#elif defined(__mips64)
inline constexpr const char* kArch = "mips64";
#elif defined(__mips__) && defined(__MIPSEL__)
inline constexpr const char* kArch = "mipsle";
#elif defined(__mips__)
inline constexpr const char* kArch = "mips";
#else
#error "name this processor architecture for the server"
#endif

// The one client object every runtime task shares.
//
// Threads: one io_context runs on a small fixed pool. Everything the control
// connection touches (Run, session, heartbeat, the socket) runs on the strand
// `ctl`; each forwarded connection and each console connection runs on a
// strand of its own made from `io`. Locks are never held across co_await.
//
// The client guards its own state: its fields are private, and the console
// works through the operations below.
class Client : public std::enable_shared_from_this<Client> {
 public:
  // Creates the client and fills its table from the configuration; nothing
  // is connected and no task is started.
  static std::shared_ptr<Client> New(std::shared_ptr<Config> cfg, std::string dir,
                                     std::shared_ptr<Logger> log, boost::asio::any_io_executor io,
                                     Timing timing = {});

  // Starts the reconnect loop on the control strand.
  void Start();
  // Stops the client: sets the stopped flag and cuts the control connection.
  void Close();
  bool Stopped() const { return stopped; }
  // Cuts the current control connection so that the loop connects again.
  void RequestReconnect();

  // --- console ---
  StatusView Status();
  ConnectionSettings Settings();
  // Applies the change (texts trimmed, a control port outside 1..65535
  // ignored), saves the file and reconnects shortly after. A proxy that
  // cannot be stored refuses the whole change; a failed save keeps it in
  // memory.
  boost::asio::awaitable<std::optional<SettingsFailure>> UpdateSettings(SettingsUpdate u);
  // The log entries after sequence number `after`, at most `limit`, and the
  // newest sequence number.
  std::pair<std::vector<LogEntry>, int64_t> Logs(int64_t after, int limit);
  // Connection set-ups running now, waiting for their turn, and waited in all.
  SetupCounts Setups() const;
  // TLS handshakes since start, while the settings ask for TLS; nothing
  // otherwise.
  std::optional<TlsCounts> TlsHandshakes() const;
  // Whole seconds since the client was made.
  int64_t SecondsSinceStart() const;
  // How many entries the log took at each level since start.
  std::vector<std::pair<std::string, int64_t>> LogCounts() const;
  // The console now listens at addr:port: forwarded connections that would
  // reach it are refused from here on.
  void ConsoleListening(const boost::asio::ip::address& addr, uint16_t port);

  // The command-line values start-up applied to the configuration. Every
  // re-read of the file applies them again, except each one that the
  // console has replaced since. Called before Start.
  void KeepOverrides(Overrides o);
  // While the settings are incomplete, the reconnect loop re-reads the
  // configuration file whenever it changes on disk.
  void WatchConfigFile();
  // Reads the configuration file again as start-up read it and takes the
  // difference: tunnels added, changed or removed go into the table and are
  // registered as edits from the console are, unchanged ones keep their
  // entries as they are, and changed connection settings end the current
  // session once. What start-up only warns about (unknown keys, tunnels the
  // editor would refuse) is logged at WARN as start-up logs it, and the file
  // is taken with it; a file that would stop a start (unreadable, missing or
  // damaged) changes nothing and is reported at WARN. The file itself is
  // never written. True when the file was taken.
  boost::asio::awaitable<bool> ReloadConfig();

  // --- local tunnel editing ---
  boost::asio::awaitable<Error> AddOrUpdateTunnel(TunnelDef def);
  boost::asio::awaitable<Error> RemoveTunnel(std::string name);

 private:
  friend class ClientForTest;  // tests plant and inspect state through it

  Client() = default;

  // --- core ---
  void setState(std::string state, std::string msg);
  // Fills the connection slot, or empties it with nullptr.
  void setConn(std::shared_ptr<ControlConn> conn);
  // Writes one message on the control connection; "尚未连接到服务端" when
  // the slot is empty, otherwise the write's failure.
  boost::asio::awaitable<Error> send(Message m);

  // --- control session and reconnect loop (run on `ctl`) ---
  boost::asio::awaitable<void> Run();
  // Why a session ended; `inView` when the reason is one the user has to
  // act on (the proxy on the way failed it, or TLS did), which the status
  // then shows until the next try.
  struct SessionEnd {
    Error err;
    bool inView = false;
  };
  boost::asio::awaitable<SessionEnd> session();
  // The control connection, through TLS when `tlsClient` is given; the
  // handshake's failure in the user's words.
  boost::asio::awaitable<Result<ServerStream>> secure(boost::asio::ip::tcp::socket sock,
                                                      std::shared_ptr<TlsClient> tlsClient);
  // Every memory-trim interval until the stop: hands memory freed after a
  // burst back to the system.
  boost::asio::awaitable<void> trimMemory();
  // Every window check interval until the stop: one pass over `list`.
  boost::asio::awaitable<void> checkWindows(WatchList& list);

  // --- registration and heartbeat ---
  // Sends "register" with every "client" entry (the protocol's `register`).
  boost::asio::awaitable<void> registerTunnels();
  void applyRegisterResult(const Message& m);
  boost::asio::awaitable<void> heartbeat(std::shared_ptr<StopSignal> stop);

  // --- tunnel table ---
  // Entries of "client" tunnels named in `untouched` are carried over as
  // they are, registration included.
  void rebuildTunnels(const std::set<std::string>& untouched = {});
  void applyServerTunnels(const std::vector<TunnelDef>& list);
  std::shared_ptr<LocalTunnel> findTunnel(const std::string& name);

  // Session steps.
  boost::asio::awaitable<Result<bool>> authenticate(ControlConn& conn, ControlReader& reader,
                                                    const std::string& addr,
                                                    const std::string& via);
  boost::asio::awaitable<Error> readLoop(ControlConn& conn, ControlReader& reader);
  // Forwarding: the tunnel and the data channel's address, read under one
  // hold of the lock.
  std::optional<ForwardTarget> lookupForward(const std::string& tunnel);
  // Re-reads the watched configuration file when it changed on disk.
  boost::asio::awaitable<void> reloadIfChanged();
  // ReloadConfig's work on the blocking-work thread, under the edit lock.
  struct ReloadOutcome {
    bool taken = false, tunnelsChanged = false, reconnect = false;
  };
  ReloadOutcome takeReloadedFile();
  void warnUnusableTunnels();
  // Editing, under the edit lock.
  bool definedByServer(const std::string& name);
  Error validate(const TunnelDef& def);
  Error saveAndRebuild();

  // Lock order: cfg->editMu, then mu, then a LocalTunnel::mu, then the log's.
  // Fields are guarded by mu unless noted.
  std::shared_ptr<Config> cfg;  // connection settings and Tunnels guarded by mu
  std::string dir;              // data directory ending in "/"; written once
  std::shared_ptr<Logger> log;
  Timing timing;  // written once
  mutable std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<LocalTunnel>> tunnels;
  std::string state = "offline";
  std::string stateMsg = "尚未连接";
  std::string serverProto;
  int64_t dataPort = 0;
  std::string publicHost;
  std::vector<std::string> webEntries;
  std::optional<std::chrono::system_clock::time_point> connectedAt;
  std::atomic<int64_t> sessions{0};
  std::shared_ptr<ControlConn> conn;  // the connection slot; guarded by mu
  // The session's TLS side, shared by its data channels, and what its
  // handshake showed; empty without TLS and between sessions.
  std::shared_ptr<TlsClient> tls;
  std::optional<TlsFacts> tlsFacts;
  std::chrono::steady_clock::time_point startedAt;
  std::atomic<bool> stopped{false};
  // Serves newConn: set-ups, their queue, and the console's shield.
  std::shared_ptr<Forwarder> forwarder;  // written once
  Overrides overrides;                   // guarded by cfg->editMu
  // The watched configuration file; touched by the reconnect loop only.
  struct FileWatch {
    int64_t mtimeNs = -1, size = -1;
  };
  std::shared_ptr<FileWatch> watch;  // written once, before Start

  boost::asio::any_io_executor io;   // the io_context's executor
  boost::asio::any_io_executor ctl;  // strand of the control connection
};

}  // namespace kestrune
