#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <atomic>
#include <deque>
#include <future>

#include "common/strfmt.h"
#include "fault_fixture.h"

namespace kestrune::test {
namespace {

ConsoleHttp::Reply SaveTunnel(FaultRun& run, const std::string& name) {
  return run.console().send("POST", "/api/tunnels/save",
                            R"({"name":")" + name + R"(","type":"tcp","localAddr":"127.0.0.1:9"})");
}

// 50 saves at once from the console while the server keeps reloading: every
// save is answered, none is lost, and config.json stays one valid document.
TEST(FaultConfig, ConcurrentSavesWhileTheServerReloads) {
  FaultRun run;
  run.start();
  ASSERT_TRUE(run.forwards());
  const Usage base = run.usage();
  std::atomic<bool> saving{true};
  std::thread reloads([&] {
    for (int i = 0; saving; ++i) {
      run.server.reload(R"([{"name":"srv)" + std::to_string(i % 3) +
                        R"(","type":"tcp","localAddr":"127.0.0.1:9"}])");
    }
  });
  std::vector<std::future<unsigned>> saves;
  for (int i = 0; i < 50; ++i) {
    saves.push_back(std::async(std::launch::async,
                               [&run, i] { return SaveTunnel(run, Format("c%d", i)).status; }));
  }
  for (auto& s : saves) EXPECT_EQ(s.get(), 200u);
  saving = false;
  reloads.join();
  LoadResult saved = LoadConfig(run.dir + "/config.json");
  ASSERT_FALSE(saved.err) << *saved.err;
  EXPECT_EQ(saved.cfg->Tunnels.size(), 51u);
  run.expectRecovered(base);
}

// A data directory that turns read-only: saves fail with an answer, the
// client stays up, the old file stays whole, and saving works again once
// the directory is writable.
TEST(FaultConfig, ReadOnlyDataDirectoryDuringSaves) {
  FaultRun run;
  run.start();
  ASSERT_TRUE(run.forwards());
  const Usage base = run.usage();
  // Root ignores mode bits; a read-only bind mount binds everyone.
  if (::mount(run.dir.c_str(), run.dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, run.dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    ::umount2(run.dir.c_str(), MNT_DETACH);
    GTEST_SKIP() << "cannot make a read-only bind mount here: " << std::strerror(errno);
  }
  for (int i = 0; i < 10; ++i) {
    auto r = SaveTunnel(run, "ro" + std::to_string(i));
    EXPECT_NE(r.status, 200u) << r.body;
    EXPECT_NE(r.body.find("error"), std::string::npos) << r.body;
  }
  EXPECT_TRUE(run.consoleAnswers());
  EXPECT_TRUE(run.configIntact());
  ASSERT_EQ(::umount2(run.dir.c_str(), 0), 0) << std::strerror(errno);
  EXPECT_EQ(SaveTunnel(run, "after").status, 200u);
  LoadResult saved = LoadConfig(run.dir + "/config.json");
  ASSERT_FALSE(saved.err) << *saved.err;
  EXPECT_EQ(saved.cfg->Tunnels.back().Name, "after");
  run.expectRecovered(base);
}

// The stop while connections carry data and saves are under way: a clean
// exit and a configuration file that is the old or the new one, never torn.
TEST(FaultConfig, StopUnderTrafficAndDuringSaves) {
  FaultRun run;
  run.start();
  ASSERT_TRUE(run.forwards());
  std::atomic<bool> busy{true};
  std::vector<std::thread> load;
  for (int i = 0; i < 4; ++i) {
    load.emplace_back([&] {
      while (busy && run.client->running()) (void)run.forwards(1 << 20);
    });
  }
  for (int i = 0; i < 2; ++i) {
    load.emplace_back([&, i] {
      for (int n = 0; busy; ++n) {
        try {
          SaveTunnel(run, Format("s%d_%d", i, n % 20));
        } catch (const std::exception&) {
        }
      }
    });
  }
  ASSERT_TRUE(run.logReaches(run.lastLogSeq() + 20));
  run.client->signal(SIGTERM);
  EXPECT_EQ(run.client->wait(5s), 0) << run.client->out();
  busy = false;
  for (auto& t : load) t.join();
  EXPECT_TRUE(run.configIntact());
}

// With only 64 descriptors, a burst of connections gets what fits; the rest
// is refused and logged, and everything works again once the load is gone.
TEST(FaultConfig, LowFileLimitUnderABurst) {
  FaultRun run;
  run.start();
  ASSERT_TRUE(run.forwards());
  ASSERT_TRUE(run.consoleAnswers());
  const Usage base = run.usage();
  rlimit lim{64, 64};
  ASSERT_EQ(::prlimit(run.client->pid(), RLIMIT_NOFILE, &lim, nullptr), 0) << std::strerror(errno);

  std::vector<tcp::socket> held;
  for (int i = 0; i < 60; ++i) {
    auto tap = run.server.newConn("echo");
    ASSERT_TRUE(tap);
    tcp::socket& s = held.emplace_back(run.io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), uint16_t(tap->port)}, ec);
  }
  // Each idle console connection keeps the client that opened it (and its
  // io_context) alive as long as the socket.
  std::deque<ConsoleHttp> consoles;
  std::vector<tcp::socket> idleConsole;
  for (int i = 0; i < 40; ++i) {
    try {
      consoles.emplace_back("127.0.0.1", int(run.cfg.LocalWebPort));
      idleConsole.push_back(consoles.back().rawConnection());
    } catch (const std::exception&) {
    }
  }
  EXPECT_TRUE(Logged(*run.client, "Too many open files", 20s));
  for (auto& s : held) s.close();
  for (auto& s : idleConsole) s.close();
  held.clear();
  idleConsole.clear();
  run.expectRecovered(base);
}

}  // namespace
}  // namespace kestrune::test
