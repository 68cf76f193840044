// The INI reader: its grammar, lookups and file reading.
#include "src/ini_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Sections and items as "[name]key=value|key=value[next]...".
std::string dump(const IniFile& f) {
  std::string out;
  for (const IniSection& s : f.sections) {
    out += "[" + s.name + "]";
    for (size_t i = 0; i < s.items.size(); ++i) out += (i ? "|" : "") + s.items[i].key + "=" + s.items[i].value;
  }
  return out;
}

struct Parsed {
  std::string sections;
  bool ok;
};

// Stops at the first chunk that fails and still dumps what was stored up to then. That is why
// failing cases list sections too: a key without a value after a=1 leaves "[A]a=1".
Parsed parse(const std::string& text, size_t chunk) {
  IniFile f;
  bool ok = true;
  for (size_t at = 0; at < text.size() && ok; at += chunk) {
    ok = ini_parse(&f, text.data() + at, std::min(chunk, text.size() - at)) == 0;
  }
  return {dump(f), ok};
}

TEST(IniParser, GrammarCases) {
  struct Case {
    const char* text;
    const char* sections;
    bool ok;
  };
  // One byte too long for a key. Cut by one character further down, it has the 255 that are still
  // accepted.
  const std::string long_key(256, 'k');
  const Case cases[] = {
      {"[A]\nk=v\n", "[A]k=v", true},
      {"[A]\nk v\n", "[A]k=v", true},  // white space ends a key like "="
      {"[A]\nk = v ; c \"q\"  \n", "[A]k=v ; c \"q\"  ", true},  // the value runs to the line end
      {"[A]\r\nk=v\r\nj=w\r\n", "[A]k=v|j=w", true},
      {"# c\n; c\n[A]\n\n  k=v\n", "[A]k=v", true},
      {"[ A B ]\n", "[A B ]", true},  // blanks after "[" are skipped, later ones kept
      {"[A]\nk=v\n[B]\nk==x\n", "[A]k=v[B]k=x", true},  // "=" right after the key is skipped once
      {"[A]\nk=v", "[A]", true},  // no line end: the value is lost
      {"k=v\n[A]\n", "[]k=v[A]", true},  // before the first header
      {"[A]\na=1\nb\n[B]\nc=2\n", "[A]a=1", false},  // key without a value
      {"[A]\nk=\n", "[A]", false},                    // empty value
      {"[A] x\n", "[A]", false},                      // text after "]"
      {"]\n", "", false},
      {"=v\n", "", false},
      {"[A\n]\n", "", false},
      {"[]\n", "", false},
      {"\"k\"=v\n", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    for (size_t chunk : {size_t{4096}, size_t{1}}) {  // the state survives chunk boundaries
      const Parsed p = parse(c.text, chunk);
      EXPECT_EQ(p.sections, c.sections);
      EXPECT_EQ(p.ok, c.ok);
    }
  }
  EXPECT_FALSE(parse("[A]\n" + long_key + "=v\n", 4096).ok);  // longer than 255 bytes
  EXPECT_TRUE(parse("[A]\n" + long_key.substr(1) + "=v\n", 4096).ok);
}

TEST(IniParser, LookupsTakeTheFirstExactMatch) {
  IniFile f;
  const std::string text = "[S]\nk=1\nK=2\nk=3\n[T]\nx=9\n[S]\nk=4\n";
  ASSERT_EQ(ini_parse(&f, text.data(), text.size()), 0);
  EXPECT_EQ(ini_key_exists(&f, "k"), nullptr);  // no current section yet
  // The name S occurs twice and the first one is selected, so k gives 1 and neither the 3 of the
  // same section nor the 4 of the later one. Case matters: K is a key of its own, and "s" selects
  // nothing.
  ASSERT_EQ(ini_set_section(&f, "S"), 1);
  EXPECT_STREQ(ini_get_value(&f, "k"), "1");
  EXPECT_STREQ(ini_get_value(&f, "K"), "2");
  // The key x stands in T, and a look-up does not go beyond the current section.
  EXPECT_EQ(ini_get_value(&f, "x"), nullptr);
  EXPECT_EQ(ini_set_section(&f, "s"), 0);
  ASSERT_NE(ini_get_section_items(&f, "T"), nullptr);
  EXPECT_EQ(ini_get_section_items(&f, "T")->at(0).value, "9");
  EXPECT_EQ(ini_get_section_items(&f, "U"), nullptr);
}

TEST(IniParser, OpenFileReadsInChunksAndFailsOnAMissingFile) {
  EXPECT_EQ(ini_open_file("/nonexistent/pins.ini"), nullptr);
  char path[] = "/tmp/zelk-ini-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string text = "[A]\n";
  // The text comes to 9384 bytes. The number of items and the last value show that nothing was
  // lost between reads.
  for (int i = 0; i < 600; ++i) text += "key" + std::to_string(i) + "=value" + std::to_string(i) + "\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  IniFile* f = ini_open_file(path);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->sections.size(), 1u);
  EXPECT_EQ(f->sections[0].items.size(), 600u);
  EXPECT_EQ(f->sections[0].items[599].value, "value599");
  ini_close_file(f);
  unlink(path);
}

}  // namespace
