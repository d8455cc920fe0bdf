// SPDX-License-Identifier: LGPL-2.1-or-later
// The simulator's logs of calls and events: the latest entries, bounded in
// number and in bytes, so that a simulator that runs for days stays the size
// it was; what fell out is counted. Taken a page at a time, each small
// enough for one D-Bus message.
#pragma once

#include <glib.h>

#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

namespace sim {

// Every log keeps this many entries and bytes at most.
inline constexpr size_t kLogMaxEntries = 16384;
inline constexpr size_t kLogMaxBytes = 16 << 20;
// A page of a take holds at most this many entries and bytes (one entry at
// least), well within what a message on the bus may carry.
inline constexpr size_t kLogPageEntries = 4096;
inline constexpr size_t kLogPageBytes = 1 << 20;
// An entry larger than this is logged in a short form: a page holds it.
inline constexpr size_t kLogMaxEntryBytes = 64 << 10;

template <typename Entry>
class BoundedLog {
 public:
  struct Page {
    std::vector<Entry> entries;
    guint32 dropped = 0;  // since the previous take, told once
    bool more = false;    // entries remain for the next take
  };

  // Adds an entry of about `bytes`, dropping the oldest that no longer fit.
  void add(Entry entry, size_t bytes) {
    entries_.emplace_back(std::move(entry), bytes);
    bytes_ += bytes;
    while (entries_.size() > kLogMaxEntries || (bytes_ > kLogMaxBytes && entries_.size() > 1)) {
      bytes_ -= entries_.front().second;
      entries_.pop_front();
      if (dropped_ < G_MAXUINT32) ++dropped_;
    }
  }

  // The oldest entries, as many as a page holds.
  Page take_page() {
    Page page;
    size_t bytes = 0;
    while (!entries_.empty() && page.entries.size() < kLogPageEntries &&
           (page.entries.empty() || bytes + entries_.front().second <= kLogPageBytes)) {
      bytes += entries_.front().second;
      bytes_ -= entries_.front().second;
      page.entries.push_back(std::move(entries_.front().first));
      entries_.pop_front();
    }
    page.dropped = dropped_;
    dropped_ = 0;
    page.more = !entries_.empty();
    return page;
  }

  void clear() {
    entries_.clear();
    bytes_ = 0;
    dropped_ = 0;
  }

 private:
  std::deque<std::pair<Entry, size_t>> entries_;
  size_t bytes_ = 0;
  guint32 dropped_ = 0;
};

}  // namespace sim
