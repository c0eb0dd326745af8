// The bootstrap's path texts and strict UTF-8 conversion.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/app_path.h"
#include "platform/utf8_text.h"

namespace {

TEST(AppPath, JoinParentNameExtension) {
  EXPECT_EQ(path_join(u"/a/b", u"c"), u"/a/b/c");
  EXPECT_EQ(path_join(u"/a/b/", u"c"), u"/a/b/c");
  // An absolute second part replaces the first, and an empty part on either side adds no
  // separator.
  EXPECT_EQ(path_join(u"/a/b", u"/abs"), u"/abs");
  EXPECT_EQ(path_join(u"", u"c"), u"c");
  EXPECT_EQ(path_join(u"/a", u""), u"/a");

  struct split_case {
    std::u16string path, parent, name, extension;
  };
  // Trailing and doubled separators are dropped before the split, so "/a//b//" gives "/a" and "b".
  // The root is its own parent with an empty name. Only a dot in the last component starts an
  // extension.
  const std::vector<split_case> cases = {
      {u"/a/b/c.exe", u"/a/b", u"c.exe", u"exe"},
      {u"/a/b/", u"/a", u"b", u""},
      {u"/a//b//", u"/a", u"b", u""},
      {u"/a", u"/", u"a", u""},
      {u"/", u"/", u"", u""},
      {u"name", u"", u"name", u""},
      {u"", u"", u"", u""},
      {u"/v1.2/file", u"/v1.2", u"file", u""},
      {u"/x/archive.tar.gz", u"/x", u"archive.tar.gz", u"gz"},
  };
  for (const split_case& c : cases) {
    SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
    EXPECT_EQ(path_parent(c.path), c.parent);
    EXPECT_EQ(path_name(c.path), c.name);
    EXPECT_EQ(path_extension(c.path), c.extension);
  }
}

TEST(AppPath, NormaliseAndCompare) {
  // In "a/../.." the first ".." cancels "a" and the second stays, while ".." above the root
  // vanishes.
  const std::vector<std::pair<std::u16string, std::u16string>> cases = {
      {u"/a/b/../c/", u"/a/c"},   {u"/a/./b//c", u"/a/b/c"}, {u"/../a", u"/a"},  {u"a/../..", u".."},
      {u"a/..", u"."},            {u"", u""},                {u"/", u"/"},       {u"/a/b/../../..", u"/"},
      {u"../x/../y/", u"../y"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(std::string(in.begin(), in.end()));
    EXPECT_EQ(path_normalise(in), out);
  }
  // Both sides reduce to "/apps/demo" once normalised and compared without case.
  EXPECT_TRUE(path_equals(u"/Apps/Demo/", u"/apps/x/../demo"));
  EXPECT_FALSE(path_equals(u"/apps/demo", u"/apps/demo2"));
}

TEST(Utf8Text, StrictConversion) {
  std::u16string out;
  // The literal is split before "e" because a hex escape would take it as another digit.
  EXPECT_TRUE(utf8_to_utf16_strict("Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80", out));
  EXPECT_EQ(out, u"Gr\u00FC\u00DFe \U0001F600");
  EXPECT_EQ(utf16_to_utf8(out), "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80");
  // In order: an impossible byte, a cut sequence, an overlong "/", surrogate U+D800, U+110000 past
  // the Unicode limit, and an embedded NUL, kept by the explicit length.
  for (const std::string& bad : {std::string("\xFF"), std::string("\xC3"), std::string("\xC0\xAF"),
                                std::string("\xED\xA0\x80"), std::string("\xF4\x90\x80\x80"), std::string("a\0b", 3)}) {
    // Old content shows that a failed conversion clears the output.
    out = u"stale";
    EXPECT_FALSE(utf8_to_utf16_strict(bad, out));
    EXPECT_TRUE(out.empty());
  }
  // The way back is lenient: a lone surrogate becomes U+FFFD.
  EXPECT_EQ(utf16_to_utf8(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");
}

}  // namespace
