// SPDX-License-Identifier: LGPL-2.1-or-later
// The C++ header compiles warning-free under the standard this file is
// built with, every template instantiated, and its values work without a
// bus; so do the C header's cleanup attributes in C++. Built once as C++17
// and once as C++20.
#include <storage_manager.hpp>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

// Instantiates every request and subscription; never called.
[[maybe_unused]] void instantiate_everything() {
  storage::Library library;
  // A pointer argument picks a different constructor from the default one above, so both need a
  // line here.
  storage::Library adopted(nullptr);
  storage::Info info = storage::get("disk");
  info = storage::get_from_share("share");
  std::vector<storage::Info> all = storage::get_all();
  storage::release("disk", "app", "user");

  storage::Cancellable cancellable;
  storage::Cancellable shared(cancellable.get());
  // A named std::function goes in here as an lvalue, while the calls below pass lambdas directly.
  // The request templates must accept both, and callbacks that take the result by value or by
  // const reference.
  std::function<void(storage::Result<storage::Info>)> on_info = [](storage::Result<storage::Info>) {};
  storage::get_async("disk", on_info);
  storage::get_from_share_async("share", [](const storage::Result<storage::Info> &r) { (void)r.ok(); });
  storage::get_all_async([](storage::Result<std::vector<storage::Info>> r) { (void)r.value(); });
  storage::setup_async("disk", "app", "user", [](storage::Result<std::string>) {});
  storage::setup_async("disk", "app", "user", [](storage::Result<std::string>) {}, cancellable);
  storage::setup_provider_async("disk", "app", "user", [](storage::Result<std::string>) {}, shared);
  storage::release_async("disk", "app", "user", [](storage::Result<void> r) { r.value(); });
  storage::release_async("disk", "app", "user", [](storage::Result<void>) {}, cancellable);
  // The cancellable parameter is tried three ways: left out, given as a Cancellable, and given as
  // an optional. The empty optional lets a caller decide at run time whether a request has one.
  std::optional<storage::Cancellable> maybe;
  storage::release_async("disk", "app", "user", [](storage::Result<void>) {}, maybe);
  storage::notify_read_write_error("disk");

  storage::Subscription a = storage::subscribe("disk", storage::Event::full, [](const storage::Info &) {});
  storage::Subscription b =
      storage::subscribe_share("share", storage::Event::any, [](const storage::Info &) {});
  storage::Subscription c = storage::subscribe_removed_old(
      storage::RemoveOld::remove_oldest, [](const storage::RemovedOldEvent &e) {
        (void)e.kind();
        (void)e.value("DiskID");
        (void)e.int_value("Count");
      });
  // The three kinds of subscription again, now with the extra context argument, which also has to
  // compile for a null context.
  GMainContext *context = g_main_context_new();
  storage::Subscription d = storage::subscribe(
      "disk", storage::Event::locked, [](const storage::Info &) {}, storage::in_context(context));
  storage::Subscription e = storage::subscribe_share(
      "share", storage::Event::any, [](const storage::Info &) {}, storage::in_context(nullptr));
  storage::Subscription f = storage::subscribe_removed_old(
      storage::RemoveOld::remove_old, [](const storage::RemovedOldEvent &) {},
      storage::in_context(context));
  g_main_context_unref(context);
  // Move assignment onto a subscription that already holds one, and an explicit reset, are
  // separate members that nothing above instantiates.
  a = std::move(b);
  c.reset();
}

}  // namespace

int main() {
  storage::Info a;
  a.disk_id = "disk";
  storage::Info b = a;
  b.full = true;
  storage_info_t *record = storage_info_create("disk", nullptr, nullptr, nullptr, 0, FALSE, FALSE,
                                               FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE);
  g_autoptr(storage_info_t) owned = record;  // only frees the record at the end
  (void)owned;
  storage_info_t *slots[] = {record, nullptr};
  g_auto(storage_info_array_t) array = storage_info_copy_array(slots);
  const bool ok = storage::Info::from(*record) == a && a != b &&
                  storage::Info::from(*array[0]) == a && array[1] == nullptr;

  storage::Result<int> failed(storage::Error(STORAGE_LIBRARY_ERROR, 0, "no"));
  storage::Result<void> done;
  if (!ok || failed || !done || failed.error().code() != 0) {
    std::fputs("values misbehave\n", stderr);
    return 1;
  }
  return 0;
}
