// SPDX-License-Identifier: LGPL-2.1-or-later
// Who may answer the library's calls to one well-known name on one bus
// connection: its owner when the bus routed the call, or the bus itself.
//
// The calls go to the well-known name, and the bus routes each to whoever
// owns the name when the call arrives, without telling the caller. So the
// watch follows the owner in the order of the connection's own stream of
// messages: it asks for the name's NameOwnerChanged signals, then for its
// owner (GetNameOwner), both before the first call, and reads their
// answers where the window's filter reads replies. The bus handles a
// connection's messages in order, so the answer to GetNameOwner, and every
// change after it, comes before the reply to any call sent later, and the
// owner a call was routed to is the one known when it was sent or a later
// one. A reply from anyone else (on a bus whose policy lets unrequested
// replies through, any peer may send one) is not the call's answer.
//
// Its state is the window's, guarded by window_lock; only the name, set
// when it is made, is read without it.
#pragma once

#include <gio/gio.h>

#include <deque>
#include <string>

#include "sm_lock.hh"

namespace sm {

class OwnerWatch {
 public:
  // Asks the bus for the name's owner changes and its owner now, on
  // `connection`, before anything else is sent there.
  OwnerWatch(GDBusConnection *connection, const char *name);
  OwnerWatch(const OwnerWatch &) = delete;
  OwnerWatch &operator=(const OwnerWatch &) = delete;

  const std::string &name() const { return name_; }

  // Tells the bus it no longer wants the owner changes. Sends only.
  void stop(GDBusConnection *connection) const noexcept;

  // Reads an incoming message, in the order the connection received it:
  // the name's owner changes, and the answers to the watch's own calls.
  void observe(GDBusMessage *message) noexcept REQUIRES(window_lock);

  // What a call sent now records, for may_answer().
  guint64 epoch() const REQUIRES(window_lock) {
    assert_held(window_lock);
    return epoch_;
  }

  // Whether `sender` (a reply's, NULL if it has none) may answer a call
  // that was sent at `epoch`.
  bool may_answer(const char *sender, guint64 epoch) const noexcept REQUIRES(window_lock);

  // Whether a signal may be an owner change of some watch: a cheap test
  // made before the window takes its lock.
  static bool may_be_owner_change(GDBusMessage *message) noexcept;

 private:
  struct Owner {
    guint64 since;      // the epoch from which it owns the name
    std::string name;   // unique name; "" while nobody owns it
  };

  void owner_is(const char *owner) REQUIRES(window_lock);
  // The bus refused to tell of the owner: replies are taken from any
  // sender from now on, rather than from nobody. Logged once.
  void go_blind(GDBusMessage *refusal) REQUIRES(window_lock);

  std::string name_;
  guint32 match_serial_ GUARDED_BY(window_lock) = 0;
  guint32 owner_serial_ GUARDED_BY(window_lock) = 0;
  bool blind_ GUARDED_BY(window_lock) = false;
  guint64 epoch_ GUARDED_BY(window_lock) = 0;
  std::deque<Owner> owners_ GUARDED_BY(window_lock);  // oldest first, at most kOwnersKept
};

}  // namespace sm
