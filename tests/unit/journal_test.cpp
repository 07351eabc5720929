/*
 * Checks when a "device:inode" text counts as naming an open descriptor, and which priority prefix
 * each log level gets. The matching cases are built at run time from the identity of a real pipe,
 * each wrong one a small change to the right text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/journal.h"

namespace kestrune {
namespace {

std::string identity(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST(Journal, StreamNamesTheFileItself) {
  // On Linux both pipes lie on the same device, so the "another pipe" case differs in the inode
  // alone.
  int mine[2], other[2];
  ASSERT_EQ(::pipe(mine), 0);
  ASSERT_EQ(::pipe(other), 0);
  const std::string id = identity(mine[1]);
  const std::string dev = id.substr(0, id.find(':'));
  struct Case {
    const char* what;
    std::string value;
    bool journal;
  } cases[] = {
      {"exact", id, true},
      {"another pipe", identity(other[1]), false},
      {"device only", dev, false},
      {"empty inode", dev + ":", false},
      {"empty", "", false},
      {"blank before", " " + id, false},
      {"more after", id + ":1", false},
      {"line break after", id + "\n", false},
      {"signed", "-" + id, false},
      {"not numbers", "a:b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsJournalStream(c.value.c_str(), mine[1]), c.journal) << c.what;
  }
  EXPECT_FALSE(IsJournalStream(nullptr, mine[1]));
  // A well-formed text must still fail when the descriptor itself cannot be examined.
  EXPECT_FALSE(IsJournalStream(id.c_str(), -1));
  for (int fd : {mine[0], mine[1], other[0], other[1]}) ::close(fd);
}

TEST(Journal, PriorityOfEachLevel) {
  struct Case {
    const char* level;
    const char* prefix;
  } cases[] = {
      {"ERROR", "<3>"}, {"WARN", "<4>"}, {"OK", "<6>"}, {"INFO", "<6>"}, {"", "<6>"},
  };
  for (const auto& c : cases) EXPECT_EQ(JournalPrefix(c.level), c.prefix) << c.level;
}

}  // namespace
}  // namespace kestrune
