// The run's record: its parts, each with one owner, and the stop flag. One
// instance lives in the entry routine, which hands each routine the parts it
// uses.
#pragma once

#include <csignal>

#include "core/device_buffers.h"
#include "core/stage_progress.h"
#include "core/run_settings.h"
#include "core/stage.h"

struct run_record {
  run_settings settings;
  device_buffers device;
  stage_progress progress;
  assignment_stage stage;
  volatile sig_atomic_t quit = 0;  // stop signals received; raised by the signal handler
};
