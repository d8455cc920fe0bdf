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
}  // namespace

Delivery &delivery() {
  static Delivery instance;
  return instance;
}

void Delivery::expect(const std::string &key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto seen = seen_.find(key);
  if (seen != seen_.end()) {
    seen_.erase(seen);
    journal().count("delivery", "reached the service");
    return;
  }
  expected_[key] = Expected{now_s()};
}

void Delivery::excuse(const std::string &key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = expected_.find(key);
  if (it != expected_.end()) it->second.excused = true;
}

int Delivery::disturb(const char *why) {
  std::lock_guard<std::mutex> lock(mutex_);
  journal().log("delivery: disturbed (%s)", why);
  disturbances_[next_token_] = Disturbance{now_s(), kOpen};
  return next_token_++;
}

void Delivery::calm(int token) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = disturbances_.find(token);
  if (it != disturbances_.end()) it->second.end = now_s();
}

void Delivery::simulator_ended() {
  std::lock_guard<std::mutex> lock(mutex_);
  simulator_ends_.emplace_back(now_s(), kOpen);
  // Whatever the old simulator logged since the last take is gone.
  seen_.clear();
}

bool Delivery::owed(double t) const {
  for (const auto &end : simulator_ends_)
    if ((end.first >= t && end.first <= t + kKeepAlive) || (t >= end.first && t <= end.second)) return false;
  // The disturbed stretches within [t, t + kChance], merged, leave a gap of
  // at least the calm length?
  std::vector<std::pair<double, double>> spans;
  for (const auto &entry : disturbances_) {
    const Disturbance &d = entry.second;
    if (d.end <= t || d.begin >= t + kChance) continue;
    spans.emplace_back(std::max(d.begin, t), std::min(d.end, t + kChance));
  }
  std::sort(spans.begin(), spans.end());
  double free_from = t;
  for (const auto &span : spans) {
    if (span.first - free_from >= calm_length_) return true;
    free_from = std::max(free_from, span.second);
  }
  return t + kChance - free_from >= calm_length_;
}

void Delivery::simulator_up() {
  std::lock_guard<std::mutex> lock(mutex_);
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
    } else if (owed(t)) {
      journal().breach("delivery", "%s, accepted at %.3f s, never reached the service (calm stretch of %.0f s "
                       "within %.0f s, simulator alive for %.0f s)",
                       it->first.c_str(), t, calm_length_, kChance, kKeepAlive);
    } else {
      journal().count("delivery", "not owed (disturbed)");
    }
    it = expected_.erase(it);
  }
  const double horizon = now_s() - 300;
  for (auto it = disturbances_.begin(); it != disturbances_.end();)
    it = it->second.end < horizon ? disturbances_.erase(it) : ++it;
  simulator_ends_.erase(std::remove_if(simulator_ends_.begin(), simulator_ends_.end(),
                                       [&](const std::pair<double, double> &end) { return end.second < horizon; }),
                        simulator_ends_.end());
}

size_t Delivery::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return expected_.size();
}

}  // namespace soak
