// SPDX-License-Identifier: LGPL-2.1-or-later
#include "delivery.hh"

#include "journal.hh"

#include <algorithm>
#include <limits>

namespace soak {

namespace {
constexpr double kOpen = std::numeric_limits<double>::infinity();
// A logged call with no expectation yet is kept this long: the request's
// expectation is filed just after the library accepted it.
constexpr double kSeenKept = 120;

// The method whose lane a request of this key went through.
std::string method_of(const std::string &key) {
  return key.rfind("rw:", 0) == 0 ? "ReadWriteFailure" : "ReleaseStorage";
}
}  // namespace

Delivery &delivery() {
  static Delivery instance;
  return instance;
}

void Delivery::expect(const std::string &key, uint64_t started, uint64_t returned) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto seen = seen_.find(key);
  if (seen != seen_.end()) {
    seen_.erase(seen);
    journal().count("delivery", "reached the service");
    witness_locked(method_of(key), started);
    return;
  }
  expected_[key] = Expected{now_s(), started, returned};
}

void Delivery::witness(const std::string &method, uint64_t started) {
  std::lock_guard<std::mutex> lock(mutex_);
  witness_locked(method, started);
}

void Delivery::witness_locked(const std::string &method, uint64_t started) {
  witnesses_.push_back(Witness{now_s(), method, started});
}

void Delivery::excuse(const std::string &key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = expected_.find(key);
  if (it != expected_.end()) it->second.excused = true;
}

void Delivery::simulator_ended() {
  std::lock_guard<std::mutex> lock(mutex_);
  simulator_ends_.emplace_back(now_s(), kOpen);
  // Whatever the old simulator logged since the last take is gone.
  seen_.clear();
}

bool Delivery::owed(const std::string &key, const Expected &e) const {
  const double t = e.accepted_at;
  const std::string method = method_of(key);
  for (const auto &end : simulator_ends_)
    if ((end.first >= t && end.first <= t + kKeepAlive) || (t >= end.first && t <= end.second)) return false;
  auto first = std::lower_bound(witnesses_.begin(), witnesses_.end(), t,
                                [](const Witness &w, double at) { return w.at < at; });
  for (auto it = first; it != witnesses_.end() && it->at <= t + kChance; ++it)
    if (it->method == method && it->started > e.returned) return true;
  return false;
}

void Delivery::simulator_up() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Closes the span that simulator_ended() left open at infinity; without an earlier end there is
  // nothing to close.
  if (!simulator_ends_.empty()) simulator_ends_.back().second = now_s();
}

void Delivery::absorb(GVariant *calls) {
  std::lock_guard<std::mutex> lock(mutex_);
  last_take_ = now_s();
  GVariantIter iter;
  g_variant_iter_init(&iter, calls);
  const gchar *method = nullptr;
  GVariant *params = nullptr;
  while (g_variant_iter_next(&iter, "(&sv)", &method, &params)) {
    std::string key;
    if (g_str_equal(method, "ReadWriteFailure") && g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) {
      const gchar *disk = nullptr;
      g_variant_get(params, "(&s)", &disk);
      key = std::string("rw:") + disk;
    } else if (g_str_equal(method, "ReleaseStorage") && g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) {
      const gchar *app = nullptr;
      g_variant_get(params, "(&s&s&s)", nullptr, &app, nullptr);
      key = std::string("rel:") + app;
    }
    g_variant_unref(params);
    if (key.empty()) continue;
    auto it = expected_.find(key);
    if (it != expected_.end()) {
      witness_locked(method, it->second.started);
      expected_.erase(it);
      journal().count("delivery", "reached the service");
    } else
      seen_[key] = last_take_;
  }
  for (auto it = seen_.begin(); it != seen_.end();) it = it->second < last_take_ - kSeenKept ? seen_.erase(it) : ++it;
}

void Delivery::resolve(bool final) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = expected_.begin(); it != expected_.end();) {
    const double t = it->second.accepted_at;
    // Its time is up once a take came after the simulator had it for long
    // enough.
    if (last_take_ < t + kKeepAlive) {
      if (final) {
        journal().count("delivery", "unchecked at the end");
        it = expected_.erase(it);
      } else {
        ++it;
      }
      continue;
    }
    if (it->second.excused) {
      journal().count("delivery", "cancelled, not owed");
    } else if (owed(it->first, it->second)) {
      journal().breach("delivery", "%s, accepted at %.3f s, never reached the service, though a request made "
                       "after it had the service's reply within %.0f s",
                       it->first.c_str(), t, kChance);
    } else {
      journal().count("delivery", "not owed (no witness in time)");
    }
    it = expected_.erase(it);
  }
  // What no expectation can need any more: those still pending are younger.
  double oldest = now_s();
  for (const auto &entry : expected_) oldest = std::min(oldest, entry.second.accepted_at);
  while (!witnesses_.empty() && witnesses_.front().at < oldest - 1) witnesses_.pop_front();
  const double horizon = now_s() - 300;
  simulator_ends_.erase(std::remove_if(simulator_ends_.begin(), simulator_ends_.end(),
                                       [&](const std::pair<double, double> &end) { return end.second < horizon; }),
                        simulator_ends_.end());
}

size_t Delivery::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return expected_.size();
}

}  // namespace soak
