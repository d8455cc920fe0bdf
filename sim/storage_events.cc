#include "storage_events.hh"

namespace sim {

// EVENTS SEAM: intentionally a no-op until the simulator publishes on the
// event bus.
void publish_storage_status(const Storage & /*storage*/) {}

}  // namespace sim
