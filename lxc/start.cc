// StartTask: from a task description to a running, limited, watched
// container and the task handle the host stores.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "common/time.h"
#include "drivers/shared/eventer/eventer.h"
#include "lxc/console.h"
#include "lxc/driver.h"
#include "lxc/handle.h"
#include "lxc/lxc.h"
#include "lxc/start_marker.h"
#include "lxc/state.h"

namespace lxc {

namespace {

// How long a step took since start, to the millisecond, as events show it.
std::string elapsedSince(std::chrono::steady_clock::time_point start) {
  return common::FormatDuration(
      std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
}

// requireTaskResources, and refuses a memory size that cannot be written as
// a byte count ("invalid task resources: ..."); asked before any container
// exists.
common::Error checkTaskResources(const drivers::TaskConfig& task) {
  common::Error err = requireTaskResources(task);
  if (err) return err;
  common::Result<int64_t> bytes = memoryLimitBytes(task.Resources->TarvoResources->Memory.MemoryMB);
  if (!bytes.ok()) return common::Wrap("invalid task resources", bytes.error());
  return common::Error();
}

// Undoes a failed start: stops the container first when it was started,
// waiting up to settle for it to be reported stopped, then destroys it and
// hands its name to removeCgroups, which removes the empty cgroups an
// earlier container of that name left behind. Every failure path passes
// it, so it has no default. A failure is logged ("failed to clean up from
// an error in Start") and never returned.
void startCleanup(Container& container, bool running, common::Duration settle,
                  const logging::LoggerPtr& logger,
                  const std::function<void(const std::string&)>& removeCgroups) {
  if (running) {
    // A container that got this far is running: stop it first, so that no
    // container is left running without a task that tracks it.
    if (container.Stop().stopped()) waitUntilStopped(container, settle);
  }
  common::Error err = container.Destroy();
  if (err) {
    logger->Error("failed to clean up from an error in Start", {"error", err});
    return;
  }
  if (removeCgroups) removeCgroups(container.Name());
}

}  // namespace

void Driver::emitTaskEvent(const drivers::TaskConfig& task, const std::string& message,
                           const common::Error& err) {
  auto event = std::make_shared<drivers::TaskEvent>();
  event->TaskID = task.ID;
  event->TaskName = task.Name;
  event->AllocID = task.AllocID;
  event->Timestamp = common::Time::Now();
  event->Message = message;
  event->Err = err;
  eventer_->Publish(std::move(event));
}

common::Result<
    std::pair<std::shared_ptr<drivers::TaskHandle>, std::shared_ptr<drivers::DriverNetwork>>>
Driver::StartTask(const std::shared_ptr<drivers::TaskConfig>& config) {
  if (!config) return common::Error::Msg("task config missing");
  auto started = startTask(config);
  if (!started.ok()) emitTaskEvent(*config, started.error().message(), started.error());
  return started;
}

common::Result<
    std::pair<std::shared_ptr<drivers::TaskHandle>, std::shared_ptr<drivers::DriverNetwork>>>
Driver::startTask(const std::shared_ptr<drivers::TaskConfig>& config) {
  // The configuration in force, read once for the whole start.
  const std::shared_ptr<const Config> driverConfig = this->config();
  if (tasks_->Get(config->ID)) {
    return common::Errorf("task with ID %s already started", common::Quote(config->ID).c_str());
  }

  lxc::TaskConfig options;
  common::Error err = config->DecodeDriverConfig(&options);
  if (err) return common::Wrap("failed to decode driver config", err);
  // Refused before any container exists: the limits could not be set later.
  err = checkTaskResources(*config);
  if (err) return err;

  logger_->Info("starting lxc task", {"driver_cfg", FormatTaskConfig(options)});

  // The host's log is opened before anything is made, so that a log path
  // that is refused leaves nothing behind.
  uniqueFd consoleLog;
  if (!config->StdoutPath.empty()) {
    common::Result<uniqueFd> log =
        openConsoleLog(config->StdoutPath, config->AllocDir, driverConfig->AllowVolumes);
    if (!log.ok()) return common::Wrap("unable to open the task's log", log.error());
    consoleLog = std::move(*log);
  }

  auto handle = std::make_shared<drivers::TaskHandle>();
  handle->Version = 1;
  handle->Config = config;

  common::Result<ContainerPtr> opened = initializeContainer(*config, options);
  if (!opened.ok()) return opened.error();
  const ContainerPtr container = *opened;
  // Every failure after the container exists undoes it, cgroups included.
  const auto cleanUp = [&](bool running) {
    startCleanup(*container, running, periods_.destroySettle, logger_,
                 [this](const std::string& name) { removeCgroupsOf(name); });
  };

  // Marked until StartTask returns: should this process die on the way, the
  // next one removes the container, for which no host got a handle. A
  // container defined before is not this start's and gets no mark.
  std::optional<startMarker> mark;
  if (!container->Defined()) mark.emplace(lxcPath(), container->Name(), logger_);

  emitTaskEvent(*config, "Creating container from template " + options.Template);
  const auto createBegan = std::chrono::steady_clock::now();
  err = container->Create(templateOptions(options));
  // Nothing is cleaned up here: a container of that name that was already
  // defined is not this task's to destroy.
  if (err) return common::Wrap("unable to create container", err);
  emitTaskEvent(*config, "Container created in " + elapsedSince(createBegan));

  // liblxc writes the console into the driver's FIFO, read by the relay.
  // Without it the task runs without its console in the log.
  uniqueFd consoleFifo;
  if (consoleLog.valid()) {
    const std::string fifoPath = consoleFifoPath(lxcPath(), container->Name());
    common::Result<uniqueFd> fifo = makeConsoleFifo(fifoPath);
    if (fifo.ok()) err = container->SetConfigItem(kKeyConsoleLogFile, fifoPath);
    if (fifo.ok() && !err) {
      consoleFifo = std::move(*fifo);
    } else {
      logger_->Warn("unable to relay the task's console",
                    {"task_id", config->ID, "error", fifo.ok() ? err : fifo.error()});
      consoleLog.reset();
    }
  }

  err = configureContainerNetwork(*container);
  if (err) {
    cleanUp(false);
    return err;
  }
  err = configureTerminals(*container);
  if (err) {
    cleanUp(false);
    return err;
  }
  err = mountVolumes(*container, *config, options, driverConfig->AllowVolumes, logger_);
  if (err) {
    cleanUp(false);
    return err;
  }
  err = configureTaskProcesses(*container, *config);
  if (err) {
    cleanUp(false);
    return err;
  }
  emitTaskEvent(*config, "Starting container");
  const auto startBegan = std::chrono::steady_clock::now();
  err = container->Start();
  if (err) {
    // What the container's monitor reported goes to the log; the host gets
    // the start's own text.
    const std::string reported = container->StartFailure();
    if (!reported.empty()) logger_->Warn("container monitor failed", {"error", reported});
    // A container that came up all the same (its wait for the running
    // state ran out) is stopped too.
    cleanUp(container->Running());
    return common::Wrap("unable to start container", err);
  }
  emitTaskEvent(*config, "Container started in " + elapsedSince(startBegan));
  err = setResourceLimits(*container, *config);
  if (err) {
    cleanUp(true);
    return err;
  }

  const int initPid = container->InitPid();
  const common::Time startedAt = nowToMillisecond();
  auto task = std::make_shared<taskHandle>(container, initPid, config, startedAt, logger_);
  task->useCgroupFiles(cgroupFilesFor(initPid));

  TaskState state;
  state.TaskConfig = config;
  state.ContainerName = container->Name();
  state.StartedAt = startedAt;
  err = handle->SetDriverState(state);
  if (err) {
    logger_->Error("failed to start task, error setting driver state", {"error", err});
    cleanUp(true);
    return common::Wrap("failed to set driver state", err);
  }

  tasks_->Set(config->ID, task);
  exits_->Watch(task);
  if (consoleFifo.valid())
    consoles_->Attach(config->ID, std::move(consoleFifo), std::move(consoleLog));
  return std::make_pair(handle, std::shared_ptr<drivers::DriverNetwork>());
}

}  // namespace lxc
