// Where the simulator tells the event bus about storages.
#pragma once

#include "storage_model.hh"

namespace sim {

// Called after every add, change and removal (a removal passes the storage
// one last time, flagged removed).
//
// EVENTS SEAM: does nothing yet. Publishing "StorageStatus" through taloq
// goes here.
void publish_storage_status(const Storage &storage);

}  // namespace sim
