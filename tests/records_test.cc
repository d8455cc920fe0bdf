// SPDX-License-Identifier: LGPL-2.1-or-later
// Storage information records: building, copying and freeing records and
// NULL-terminated arrays of them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "case_name.hh"
#include "lib_storage_manager.h"
#include "record_ptr.hh"

namespace {

using test::operator<<;  // cases print as their names

using test::Array;
using test::Record;


// The flags alternate between flag_value and FALSE, so a copy that swapped two neighbouring flags
// would differ. A flag_value other than 1 also shows whether the number itself survives.
Record make_record(const char *disk_id, gboolean flag_value = TRUE) {
  return Record(storage_info_create(disk_id, "Friendly", "/media/x", "mounted", -7, flag_value,
                                    FALSE, flag_value, FALSE, flag_value, FALSE, flag_value,
                                    FALSE, flag_value, FALSE));
}

// Strings are compared by content. EXPECT_STREQ takes two NULLs as equal but NULL and an empty
// string as different, so a copy must keep NULL as NULL.
void expect_same_fields(const storage_info_t *a, const storage_info_t *b) {
  EXPECT_STREQ(a->disk_id, b->disk_id);
  EXPECT_STREQ(a->friendly_name, b->friendly_name);
  EXPECT_STREQ(a->mount_point, b->mount_point);
  EXPECT_STREQ(a->status, b->status);
  EXPECT_EQ(a->disk_type, b->disk_type);
  EXPECT_EQ(a->disruption, b->disruption);
  EXPECT_EQ(a->available, b->available);
  EXPECT_EQ(a->removed, b->removed);
  EXPECT_EQ(a->locked, b->locked);
  EXPECT_EQ(a->full, b->full);
  EXPECT_EQ(a->read_only, b->read_only);
  EXPECT_EQ(a->exiting, b->exiting);
  EXPECT_EQ(a->storage_disk, b->storage_disk);
  EXPECT_EQ(a->recipient_disk, b->recipient_disk);
  EXPECT_EQ(a->read_write_failure, b->read_write_failure);
}

TEST(Records, CreateStoresEveryFieldInOrder) {
  // Each flag gets its own number, so a misplaced argument names itself: the fifth flag, 5, must
  // land in full.
  Record r(storage_info_create("d", "f", "m", "s", 42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10));
  EXPECT_STREQ(r->disk_id, "d");
  EXPECT_STREQ(r->friendly_name, "f");
  EXPECT_STREQ(r->mount_point, "m");
  EXPECT_STREQ(r->status, "s");
  EXPECT_EQ(r->disk_type, 42);
  // Booleans are stored as given, not reduced to 0 or 1.
  const gboolean flags[] = {r->disruption, r->available,    r->removed,        r->locked,
                            r->full,       r->read_only,    r->exiting,        r->storage_disk,
                            r->recipient_disk, r->read_write_failure};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(flags[i], i + 1) << "flag " << i;
}

TEST(Records, CreateCopiesStringsAndKeepsNull) {
  char disk_id[] = "disk";
  Record r(storage_info_create(disk_id, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                               0, 0));
  // Changing the caller's buffer after the call shows whether the record holds its own string or
  // points into this array.
  disk_id[0] = 'X';
  EXPECT_STREQ(r->disk_id, "disk");
  EXPECT_EQ(r->friendly_name, nullptr);
  EXPECT_EQ(r->mount_point, nullptr);
  EXPECT_EQ(r->status, nullptr);
  Record copy(storage_info_copy(r.get()));
  expect_same_fields(r.get(), copy.get());
}

// Distinct pointers show that the strings were duplicated. Freeing the source and reading the copy
// again shows that nothing is shared.
TEST(Records, CopyIsDeepAndOutlivesTheSource) {
  Record source = make_record("usb-1", 2);
  Record copy(storage_info_copy(source.get()));
  EXPECT_NE(copy->disk_id, source->disk_id);
  EXPECT_NE(copy->friendly_name, source->friendly_name);
  EXPECT_NE(copy->mount_point, source->mount_point);
  EXPECT_NE(copy->status, source->status);
  expect_same_fields(source.get(), copy.get());
  // 2 is true but not TRUE, so a copy that normalised its flags would fail here.
  EXPECT_EQ(copy->disruption, 2);
  source.reset();
  EXPECT_STREQ(copy->disk_id, "usb-1");
  EXPECT_STREQ(copy->status, "mounted");
}

TEST(Records, NullArgumentsAreHarmless) {
  EXPECT_EQ(storage_info_copy(nullptr), nullptr);
  EXPECT_EQ(storage_info_copy_array(nullptr), nullptr);
  storage_info_dispose(nullptr);
  storage_info_dispose_array(nullptr);
  storage_network_share_info_dispose(nullptr);
}

// An array of records, its terminating NULL, then a slot of garbage:
// neither copy nor dispose may touch the garbage (ASan would see a bad
// free or read).
struct ArrayCase {
  const char *name;
  size_t records;
};

const ArrayCase kArrayCases[] = {{"empty", 0}, {"one record", 1}, {"three records", 3}};

// Adds no state of its own; it only carries the case to the test.
class ArrayTest : public ::testing::TestWithParam<ArrayCase> {};

TEST_P(ArrayTest, CopyKeepsOrderAndBothStopAtTheFirstNullSlot) {
  const size_t count = GetParam().records;
  // Not NULL, so a loop that ran past the terminator would not stop here but would use the
  // address, which is not valid to read or free.
  auto *poison = reinterpret_cast<storage_info_t *>(0x1);
  // records owns the records and source only borrows their addresses. Growing the vector moves the
  // owners, not the records, so the borrowed pointers stay valid.
  std::vector<Record> records;
  std::vector<storage_info_t *> source;
  for (size_t i = 0; i < count; ++i) {
    records.push_back(make_record(("disk-" + std::to_string(i)).c_str()));
    source.push_back(records.back().get());
  }
  source.push_back(nullptr);
  source.push_back(poison);

  Array copy(storage_info_copy_array(source.data()));
  // An empty source must still give an array, holding just the terminator; only a NULL source
  // gives NULL.
  ASSERT_NE(copy.get(), nullptr);
  for (size_t i = 0; i < count; ++i) {
    ASSERT_NE(copy.get()[i], nullptr) << "slot " << i;
    EXPECT_NE(copy.get()[i], source[i]) << "slot " << i;
    expect_same_fields(source[i], copy.get()[i]);
  }
  EXPECT_EQ(copy.get()[count], nullptr);

  // Zeroed memory supplies the terminator without an assignment. With three records, slots 0 to 2
  // hold copies, slot 3 stays NULL and slot 4 gets the poison.
  auto **owned = static_cast<storage_info_t **>(g_malloc0_n(count + 2, sizeof(storage_info_t *)));
  // Fresh copies, because the dispose call below frees the records it finds, while the originals
  // still belong to records.
  for (size_t i = 0; i < count; ++i) owned[i] = storage_info_copy(source[i]);
  owned[count + 1] = poison;  // after the terminating NULL
  storage_info_dispose_array(owned);
}

INSTANTIATE_TEST_SUITE_P(, ArrayTest, ::testing::ValuesIn(kArrayCases), test::CaseName());

TEST(Records, ShareInfoDisposeFreesItsStrings) {
  // The struct and its strings come from GLib's allocator because the dispose function frees them.
  // The path stays NULL to cover a share with a string missing.
  auto *share = g_new0(storage_network_share_info_t, 1);
  share->share_id = g_strdup("share-1");
  share->share_name = g_strdup("Office");
  share->share_path = nullptr;
  share->share_type = -1;
  storage_network_share_info_dispose(share);  // leak-free under ASan
}

}  // namespace
