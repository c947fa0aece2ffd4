/*
 * Checks that vhci records written to a folder come back unchanged, and that bad input is refused
 * on writing or skipped on reading. Each fixture test works in a temporary folder of its own, and
 * broken files are planted past the writer with Put. The last test needs no folder, as it compares
 * only the formatted text.
 */
#include "service/usbip/vhci_records.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/flush_failing_ops.h"

namespace varentad {
namespace {

class VhciRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vhci-records-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // The vhci folder is only named here, not made, so the first WriteVhciRecord must create it.
    dir_ = std::string(tmpl) + "/vhci";
    base_ = tmpl;
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf " + base_).c_str()), 0); }
  void Put(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name) << text;
  }
  std::string base_, dir_;
};

TEST_F(VhciRecords, WrittenRecordsReadBack) {
  VhciRecord a{3, 7, "usb.example.net", 3240, "1-1.2", 12, 0x00010002};
  VhciRecord b{9, 8, "::1", 5000, "2-4", 13, 0x00020004};
  std::string error;
  ASSERT_TRUE(WriteVhciRecord(dir_, a, &error)) << error;
  ASSERT_TRUE(WriteVhciRecord(dir_, b, &error)) << error;
  auto records = ReadVhciRecords(dir_);
  ASSERT_EQ(records.size(), 2u);
  // The tests rely on no order of the records read, so port 3 is moved to the front before the
  // fields are compared.
  if (records[0].port != 3) std::swap(records[0], records[1]);
  EXPECT_EQ(records[0].serverId, 7u);
  EXPECT_EQ(records[0].host, "usb.example.net");
  EXPECT_EQ(records[0].serverPort, 3240);
  EXPECT_EQ(records[0].busid, "1-1.2");
  EXPECT_EQ(records[0].sockfd, 12u);
  EXPECT_EQ(records[0].devid, 0x00010002u);
  EXPECT_EQ(records[1].host, "::1");
  RemoveVhciRecord(dir_, 3);
  records = ReadVhciRecords(dir_);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].port, 9u);
}

TEST_F(VhciRecords, RefusesFieldsThatWouldNotReadBack) {
  std::string error;
  // The space would split the host in two and give the line seven fields instead of six; the empty
  // busid below would leave five.
  EXPECT_FALSE(WriteVhciRecord(dir_, VhciRecord{1, 1, "a host", 3240, "1-1", 3, 4}, &error));
  EXPECT_FALSE(WriteVhciRecord(dir_, VhciRecord{1, 1, "h", 3240, "", 3, 4}, &error));
  EXPECT_TRUE(ReadVhciRecords(dir_).empty());
}

TEST_F(VhciRecords, BrokenFilesAreSkipped) {
  std::string error;
  // This write also creates the folder, without which the Put calls would fail silently.
  ASSERT_TRUE(WriteVhciRecord(dir_, VhciRecord{2, 1, "h", 3240, "1-1", 3, 4}, &error));
  Put("port5", "1 h 3240 1-1 3\n");     // a field short
  Put("port6", "1 h 0 1-1 3 4\n");      // server port 0
  Put("port7", "1 h 70000 1-1 3 4\n");  // port above 16 bits
  Put("port8", "x h 3240 1-1 3 4\n");
  Put("port9", std::string(2000, '1') + " h 3240 1-1 3 4\n");  // over the size bound
  Put("portx", "1 h 3240 1-1 3 4\n");                          // not a port name
  Put("port2.new", "1 h 3240 1-1 3 4\n");                      // a write that never finished
  const auto records = ReadVhciRecords(dir_);
  ASSERT_EQ(records.size(), 1u);
  // The number comes from the file name, so a reader that accepted port2.new would report port 2
  // twice.
  EXPECT_EQ(records[0].port, 2u);
}

// A record that a power cut could still take back is no record: the write
// succeeds only once both the file and its folder are flushed.
TEST_F(VhciRecords, AWriteSucceedsOnlyOnceFileAndFolderAreFlushed) {
  for (const auto which : {FlushFailingOps::Fails::kFile, FlushFailingOps::Fails::kFolder}) {
    FlushFailingOps ops(which);
    std::string error;
    EXPECT_FALSE(WriteVhciRecord(dir_, VhciRecord{3, 1, "h", 3240, "1-1", 3, 4}, &error, ops));
    // Exactly one flush of the chosen kind was tried, so the failure was not retried.
    EXPECT_EQ(ops.failed(), 1);
    EXPECT_NE(error.find("flushing"), std::string::npos) << error;
    EXPECT_NE(::access((dir_ + "/port3.new").c_str(), F_OK), 0) << "the new file is left behind";
  }
}

TEST(VhciRecordFormat, OneLine) {
  // Port 4 is absent from the text because the file name carries it. The devid is written in
  // decimal: 0x00010002 becomes 65538.
  EXPECT_EQ(FormatVhciRecord(VhciRecord{4, 2, "10.0.0.5", 3240, "1-1", 7, 65538}),
            "2 10.0.0.5 3240 1-1 7 65538\n");
}

}  // namespace
}  // namespace varentad
