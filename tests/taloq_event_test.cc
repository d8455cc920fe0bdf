// SPDX-License-Identifier: LGPL-2.1-or-later
// The decoded event of the taloq consumer: its index by key answers what a
// scan of its fields answered, and a repeated key still refuses the event.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "taloq_core.hh"

namespace {

// An a{sv} of the pairs, in their order; an int for values that start with
// '#' ("#12" is 12).
GVariant *dict_of(const std::vector<std::pair<std::string, std::string>> &pairs) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  for (const auto &[key, value] : pairs) {
    GVariant *v = value.rfind('#', 0) == 0 ? g_variant_new_int32(std::stoi(value.substr(1)))
                                           : g_variant_new_string(value.c_str());
    g_variant_builder_add(&builder, "{sv}", key.c_str(), v);
  }
  return g_variant_ref_sink(g_variant_builder_end(&builder));
}

taloq::EventData decoded(const std::vector<std::pair<std::string, std::string>> &pairs, bool *ok) {
  GVariant *dict = dict_of(pairs);
  taloq::EventData event;
  *ok = taloq::decode_event(dict, &event);
  g_variant_unref(dict);
  return event;
}

TEST(TaloqEvent, IndexFindsWhatAScanFinds) {
  // Keys out of order, one the prefix of another, one differing in case.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"DiskID", "usb-1"},     {"Category", "Storage"},     {"DiskIDX", "other"}, {"diskid", "lower"},
      {"DiskType", "#3"},      {"EventName", "StorageStatus"}, {"A", ""},          {"Z", "#-7"}};
  bool ok = false;
  taloq::EventData event = decoded(pairs, &ok);
  ASSERT_TRUE(ok);
  taloq::EventData scanned = event;
  scanned.scan = true;
  // The fields stay in the order they came.
  ASSERT_EQ(event.fields.size(), pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) EXPECT_EQ(event.fields[i].key, pairs[i].first);
  std::vector<std::string> probes = {"", "Disk", "DiskI", "DISKID", "Categor", "Categoryy", "ZZ", "0"};
  for (const auto &pair : pairs) probes.push_back(pair.first);
  for (const std::string &key : probes) {
    SCOPED_TRACE(key);
    const taloq::Field *indexed = event.find(key.c_str());
    const taloq::Field *found = scanned.find(key.c_str());
    ASSERT_EQ(indexed == nullptr, found == nullptr);
    if (indexed == nullptr) continue;
    EXPECT_EQ(indexed->key, key);
    EXPECT_EQ(indexed->text, found->text);
    EXPECT_EQ(indexed->is_int, found->is_int);
    EXPECT_EQ(indexed->number, found->number);
  }
  EXPECT_EQ(event.find("Z")->text, "-7");
}

TEST(TaloqEvent, RepeatedKeyRefusesTheEventWherever) {
  for (const auto &pairs : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"A", "1"}, {"A", "2"}},
           {{"B", "x"}, {"A", "y"}, {"B", "#1"}},
           {{"C", "1"}, {"D", "2"}, {"E", "3"}, {"C", "4"}}}) {
    bool ok = true;
    taloq::EventData event = decoded(pairs, &ok);
    EXPECT_FALSE(ok) << pairs.front().first;
    EXPECT_TRUE(event.fields.empty());
    EXPECT_EQ(event.find(pairs.front().first.c_str()), nullptr);
  }
}

TEST(TaloqEvent, EmptyEventHasNoKeys) {
  bool ok = false;
  taloq::EventData event = decoded({}, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(event.find("DiskID"), nullptr);
}

}  // namespace
