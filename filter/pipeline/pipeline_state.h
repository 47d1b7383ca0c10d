// Process-wide state of the request pipeline, made by start-up and released at shutdown.
// (To be folded into the plug-in's process-wide state record of filter/state.)
#pragma once

#include <mutex>

#include "filter/pipeline/rt_data_table.h"

struct PipelineState {
  RtDataTable* rtData = nullptr;     // the mapped (or attached) table, null when missing
  void* rtDataSection = nullptr;     // section handle while start-up holds the view
  std::mutex rtDataLock;             // makes the search-and-mark of a claim atomic
  DWORD connectionSequence = 0;      // last sequence number stamped into a record
};

PipelineState& Pipeline();
