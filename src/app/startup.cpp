/*
 * Brings the agent up in a fixed order. startNimbraDFS blocks stop signals, sets up logging, the
 * router engine and the stop thread, then runs configureAndServe. That function parses and
 * validates the configuration before anything touches the node, applies it step by step, starts
 * the metrics, heartbeat and mount-watch threads, and serves on the main thread. Exceptions from
 * configureAndServe become a StartupAbortError, which ExitStatusFor maps to its own exit status.
 * reportUncaught covers anything that escapes elsewhere.
 */
#include "app/startup.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>

#include "app/graceful_stop.h"
#include "app/heartbeat.h"
#include "app/metrics_endpoint.h"
#include "app/mount_watch.h"
#include "app/options.h"
#include "app/validate_config.h"
#include "config/config.h"
#include "drivers/driver.h"
#include "routes/client_limit.h"
#include "routes/dispatch.h"
#include "routes/engine.h"
#include "routes/router.h"
#include "utils/file/leftover_probes.h"
#include "utils/os/path.h"
#include "utils/http/delivery.h"
#include "utils/limits/open_files.h"
#include "utils/log/log.h"
#include "utils/systemd/notify.h"
#include "utils/threads/guarded.h"

namespace ndfs::app {
namespace {

// Runs as the terminate handler. Rethrowing the current exception is the only way to read its
// message; an exception not derived from std::exception keeps "unknown exception".
[[noreturn]] void reportUncaught() {
  const char* what = "unknown exception";
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
  } else {
    what = "terminate called without an active exception";
  }
  std::fprintf(stderr, "%s\n", what);
  // std::_Exit runs no destructors or atexit handlers and flushes nothing itself, so every C
  // output stream is flushed first.
  std::fflush(nullptr);
  std::_Exit(2);
}

// Reads the global configuration, so it gives meaningful settings only after ParseConfig has
// filled it.
ndfs::http::DeliverySettings deliverySettings() {
  const ndfs::config::Configuration& c = ndfs::config::dfsConfig;
  return {c.Security.CallbackHosts, c.Delivery.SpoolDir, c.Delivery.RetryFor, c.Delivery.SpoolMax};
}

// Everything after the engine is built; aborts raised in here belong to the guard.
ndfs::Error configureAndServe(ndfs::routes::Engine& engine) {
  ndfs::config::DecodeReport report;
  if (auto err = ndfs::config::ParseConfig(confPath, &report)) return err;
  // Exactly what -check-config reports: nothing below touches the node before it passes.
  if (auto err = ValidateAtStart(confPath, ndfs::config::dfsConfig, report)) return err;
  const ndfs::Result<ndfs::log::Level> level =
      ndfs::log::ParseLevel(ndfs::config::dfsConfig.Log.Level);
  // The parse error is wrapped with "log.level" so that the message names the setting.
  if (!level) return ndfs::WrapError(level.error(), "log.level");
  ndfs::log::SetLevel(*level);
  if (auto err = ndfs::http::ConfigureDelivery(deliverySettings())) return err;
  // Security is configured on the engine before StartMetricsEndpoint runs, as that function
  // requires. The per-client connection limit is set before the engine serves.
  if (auto err = ndfs::routes::ConfigureSecurity(engine, ndfs::config::dfsConfig)) return err;
  const auto maxConns =
      ndfs::routes::ParseMaxConnsPerClient(ndfs::config::dfsConfig.HTTP.MaxConnsPerClient);
  if (!maxConns) return maxConns.error();
  engine.LimitConnectionsPerClient(*maxConns);
  if (auto err = ndfs::drivers::InitFileSystemDriver(ndfs::config::dfsConfig.Storage.Driver.Type)) {
    return err;
  }
  const auto& storage = ndfs::config::dfsConfig.Storage;
  // The driver is initialized before this point because the mount-watch thread started below
  // dereferences fsDriver.
  ndfs::file::StartProbeFileCleanup(ndfs::os::JoinPath(storage.Directory, storage.Driver.MountPoint));
  if (auto err = StartMetricsEndpoint(ndfs::config::dfsConfig)) return err;
  ndfs::threads::StartDetached("the heartbeat", startHeartbeat);
  ndfs::threads::StartDetached("the start-up mount watch", [] {
    WatchStartupMount(*ndfs::drivers::fsDriver, kHeartbeatPeriod);
  });
  const std::string& configured = ndfs::config::dfsConfig.HTTP.Addr;
  ndfs::Error err =
      ndfs::routes::Serve(engine, configured.empty() ? kDefaultHttpAddr : configured, [] {
        if (ndfs::Error notified = ndfs::systemd::Notify(ndfs::systemd::kReady)) {
          ndfs::log::Warnf("{}", notified.Text());
        }
      });
  // Serving ends early in an orderly stop; the stop thread then ends the process.
  AwaitStopIfStopping();
  return err;
}

}  // namespace

void InstallAbortReporter() { std::set_terminate(reportUncaught); }

ndfs::Error startNimbraDFS() {
  BlockStopSignals();  // before any thread starts: only the stop thread takes them
  // Logging is not set up yet: this line goes to standard error in the default form.
  ndfs::log::Errorf("starting nimbra-dfs...");
  // InitLog and InitRouter run outside the try, so their aborts pass to the caller uncaught.
  if (auto err = ndfs::log::InitLog(logPath)) throw ndfs::Abort(err);
  std::shared_ptr<ndfs::routes::Engine> engine = ndfs::routes::InitRouter();
  ndfs::limits::RaiseOpenFileLimit();  // logs what it became; the agent runs on either way
  StopSteps stop;
  // The stop step holds its own copy of the shared engine pointer, so the engine stays alive for
  // as long as the stop thread may need it.
  stop.stopAccepting = [engine] { engine->Stop(); };
  stop.commands = ndfs::routes::StopCommands;
  stop.callbacks = ndfs::http::StopDelivery;
  StartStopThread(std::move(stop));
  // Any std::exception from configuring or serving is logged and returned as a StartupAbortError
  // instead of ending the process.
  try {
    return configureAndServe(*engine);
  } catch (const std::exception& e) {
    ndfs::Error aborted(std::make_shared<StartupAbortError>(e.what()));
    ndfs::log::Errorf("{}", aborted);
    return aborted;
  }
}

int ExitStatusFor(const ndfs::Error& err) {
  if (!err) return 0;
  return err.As<StartupAbortError>() != nullptr ? kAbortExitStatus : 2;
}

}  // namespace ndfs::app
