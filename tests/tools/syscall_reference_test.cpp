// The generated system-call reference: docs/syscalls.md is up to date and grouped by object.
#include "tools/zasm/syscall_reference.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

TEST(SyscallReference, CommittedDocumentIsUpToDate) {
  std::ifstream in(std::string(ZELK_SOURCE_DIR) + "/docs/syscalls.md", std::ios::binary);
  ASSERT_TRUE(in) << "docs/syscalls.md is missing";
  const std::string committed((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(committed == zasm::syscall_reference_markdown())
      << "docs/syscalls.md is out of date: run build/normal/tools/zelk-syscalls > docs/syscalls.md";
}

TEST(SyscallReference, GroupsCallsByObjectWithTheirParameters) {
  const std::string doc = zasm::syscall_reference_markdown();
  const size_t sock = doc.find("\n## sock\n");
  const size_t ser = doc.find("\n## ser\n");
  ASSERT_NE(sock, std::string::npos);
  ASSERT_NE(ser, std::string::npos);
  const size_t num = doc.find("| num | get | `p2_sc_sock_num_get` (203) | `out u8 value` |");
  ASSERT_NE(num, std::string::npos);
  EXPECT_GT(num, sock);
  EXPECT_NE(doc.find("| num | set | `p2_sc_sock_num_set` (204) | `u8 value` |", num), std::string::npos)
      << "a setter follows its getter";
  EXPECT_NE(doc.find("`p2_sc_sock_send` (240) | none |"), std::string::npos);
}
