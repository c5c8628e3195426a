// The command line: load options converted (and measured) against the fake
// firmware, the option parser's settings, the parameter splitter, the
// character classes and the number parsers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fakefw.h"
#include "stub/log.h"
#include "stub/options.h"
#include "stub/system_table.h"
#include "stub/tpm.h"
#include "stub_fixture.h"
#include "tcg2.h"

// The graphics-mode parser is another part's: the option parser's calls to
// it are recorded here (the test binary is linked with
// --wrap=stub_parse_video_request) and passed on.
namespace {
std::vector<std::string> video_requests;
}
extern "C" void __real_stub_parse_video_request(const char *text);
extern "C" void __wrap_stub_parse_video_request(const char *text) {
  video_requests.push_back(text);
  __real_stub_parse_video_request(text);
}

namespace {

using fakefw::Service;

struct Settings {
  int32_t level;
  uint8_t nokaslr, noinitrd, nochunk, novamap, pci_dma, flag0;

  static Settings now() {
    return {stub_log_level,    stub_opt_nokaslr,         stub_opt_noinitrd, stub_opt_nochunk,
            stub_opt_novamap,  stub_opt_disable_pci_dma, stub_opt_flag0};
  }
  void apply() const {
    stub_log_level = level;
    stub_opt_nokaslr = nokaslr;
    stub_opt_noinitrd = noinitrd;
    stub_opt_nochunk = nochunk;
    stub_opt_novamap = novamap;
    stub_opt_disable_pci_dma = pci_dma;
    stub_opt_flag0 = flag0;
  }
  bool operator==(const Settings &o) const {
    return level == o.level && nokaslr == o.nokaslr && noinitrd == o.noinitrd &&
           nochunk == o.nochunk && novamap == o.novamap && pci_dma == o.pci_dma &&
           flag0 == o.flag0;
  }
};
std::ostream &operator<<(std::ostream &os, const Settings &s) {
  return os << "{level " << s.level << " nokaslr " << +s.nokaslr << " noinitrd " << +s.noinitrd
            << " nochunk " << +s.nochunk << " novamap " << +s.novamap << " pci_dma "
            << +s.pci_dma << " flag0 " << +s.flag0 << "}";
}

// The values in the image.
constexpr Settings first = {7, 1, 0, 0, 0, 0, 0};

std::u16string u(const char *ascii) { return fakefw::utf16(ascii); }
std::u16string console(const std::string &ascii) { return u(ascii.c_str()); }
std::u16string truncation_message(uint32_t kept) {
  return console("EFI stub: ERROR: Command line is too long: truncated to " +
                 std::to_string(kept) + " bytes\r\n");
}

class CommandLine : public ::testing::Test, public stubtest::StubFirmware {
 protected:
  void SetUp() override {
    ASSERT_EQ(Settings::now(), first);
    video_requests.clear();
  }
  void install_tpm() { fw.install_protocol(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, tpm.protocol()); }

  struct Converted {
    bool made;
    std::string text; // up to the NUL
    int length;
    uint32_t buffer_size;
    bool nul_at_end; // the buffer's last byte is NUL
    bool nul_within; // a NUL inside the buffer ends the text
  };
  // Converts the loaded image's options; the text is checked against the
  // pool block it lives in and given back.
  Converted convert() {
    const size_t held = fw.pool_blocks_held();
    int length = -1;
    char *text = stub_load_options_to_cmdline(fw.loaded_image(), &length);
    if (text == nullptr) {
      EXPECT_EQ(fw.pool_blocks_held(), held);
      return {false, "", length, 0, false, false};
    }
    EXPECT_EQ(fw.pool_blocks_held(), held + 1);
    uint32_t size = 0;
    for (const fakefw::PoolBlock &b : fw.holdings().pool) {
      if (b.address == reinterpret_cast<uintptr_t>(text)) {
        size = b.size;
        EXPECT_EQ(b.type, static_cast<uint32_t>(EfiLoaderData));
      }
    }
    const size_t text_length = strnlen(text, size);
    Converted c = {true, std::string(text, text_length), length, size,
                   size != 0 && text[size - 1] == 0, text_length < size};
    fw.boot_services()->FreePool(text);
    return c;
  }
  Converted convert(const std::u16string &units, bool nul_terminated = true) {
    fw.set_load_options(units, nul_terminated);
    return convert();
  }
  Settings parse(const char *line, const Settings &start = first) {
    start.apply();
    EXPECT_EQ(stub_parse_cmdline_options(line), EFI_SUCCESS) << line;
    return Settings::now();
  }

  fakefw::Tcg2 tpm;
};

// --- Conversion ----------------------------------------------------------

TEST_F(CommandLine, ConvertsToUtf8UpToNulOrLineFeed) {
  struct Case {
    const char *name;
    std::u16string units;
    bool nul_terminated;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"shell line", u"\\zorun.efi quiet efi=debug", true, "\\zorun.efi quiet efi=debug"},
      {"no NUL at the end", u"a b", false, "a b"},
      {"line feed ends the text", u"a b\nc", true, "a b"},
      {"NUL ends the text", std::u16string(u"a\0b", 3), true, "a"},
      {"carriage return is kept", u"a\rb", true, "a\rb"},
      {"double quotes stay", u"a=\"b c\"", true, "a=\"b c\""},
      {"two and three bytes", u"\u00e9\u20ac", true, "\xc3\xa9\xe2\x82\xac"},
      {"U+0080 and U+07FF are two bytes", u"\u0080\u07ff", true, "\xc2\x80\xdf\xbf"},
      {"U+0800 is three bytes", u"\u0800", true, "\xe0\xa0\x80"},
      {"no-break space is text", u"a\u00a0b", true, "a\xc2\xa0" "b"},
      {"surrogate pair", u"x\U0001F600y", true, "x\xf0\x9f\x98\x80y"},
      {"unpaired high surrogate", std::u16string(u"\xd800" "a"), true, "\xef\xbf\xbd" "a"},
      {"lone low surrogate", std::u16string(u"a\xdc00"), true, "a\xef\xbf\xbd"},
      {"two high surrogates", std::u16string(u"\xd800\xd800" "a"), true,
       "\xef\xbf\xbd\xef\xbf\xbd" "a"},
      {"high surrogate as the last unit", std::u16string(u"ab\xd800"), false, "ab"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fw.clear_console();
    const Converted r = convert(c.units, c.nul_terminated);
    ASSERT_TRUE(r.made);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.length, static_cast<int>(c.text.size() + 1));
    EXPECT_EQ(r.buffer_size, c.text.size() + 1);
    EXPECT_TRUE(r.nul_at_end);
    EXPECT_EQ(fw.console_text(), u"");
  }
}

// The count and the formatter disagree on a high surrogate that the count
// takes as 3 bytes but that ends the counted text: the formatter stops
// before it (it has room for 3 bytes, not 4). The buffer keeps its counted
// size; the text is shorter and still NUL-terminated.
TEST_F(CommandLine, HighSurrogateBeforeTheEndIsCountedButNotWritten) {
  for (const std::u16string &units :
       {std::u16string(u"a\xd800"), std::u16string(u"a\xd800\n" "b")}) {
    const Converted r = convert(units, true);
    ASSERT_TRUE(r.made);
    EXPECT_EQ(r.text, "a");
    EXPECT_EQ(r.length, 5);
    EXPECT_EQ(r.buffer_size, 5u);
    EXPECT_TRUE(r.nul_within);
  }
  // Likewise before the blank where a long line is cut.
  const Converted r = convert(u"ab\xd800 " + std::u16string(1100, u'a'), true);
  EXPECT_EQ(r.text, "ab");
  EXPECT_EQ(r.length, 6);
  EXPECT_TRUE(r.nul_within);
  EXPECT_EQ(fw.console_text(), truncation_message(5));
}

TEST_F(CommandLine, OddAndEmptyOptions) {
  // An odd last byte is ignored.
  fw.set_load_options(u"ab", false);
  fw.loaded_image()->LoadOptionsSize = 3;
  EXPECT_EQ(convert().text, "a");
  fw.set_load_options(u"abc", false);
  fw.loaded_image()->LoadOptionsSize = 5;
  EXPECT_EQ(convert().text, "ab");
  fw.loaded_image()->LoadOptionsSize = 1;
  EXPECT_EQ(convert().text, "");

  // No options, or null options whatever their size: an empty line.
  for (uint32_t size : {0u, 2u, 40u}) {
    fw.set_load_options(u"", false);
    fw.loaded_image()->LoadOptionsSize = size;
    const Converted r = convert();
    ASSERT_TRUE(r.made);
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.length, 1);
    EXPECT_EQ(r.buffer_size, 1u);
  }
  EXPECT_EQ(fw.console_text(), u"");
}

// The cut: a text of 1,024 bytes or more is cut before the last blank
// outside double quotes met while the count was below 1,024.
TEST_F(CommandLine, LongLinesAreCutAtTheLastUnquotedBlank) {
  const std::u16string a1000(1000, u'a');
  struct Case {
    const char *name;
    std::u16string units;
    std::string text; // empty: the units' own text, whole
    bool cut;
  };
  const std::vector<Case> cases = {
      {"1023 bytes stay whole", u"x " + std::u16string(1021, u'a'), "", false},
      {"1023 bytes ending in a 3-byte character", std::u16string(1020, u'a') + u"\u20ac", "",
       false},
      {"1023 bytes, then a line feed", std::u16string(1023, u'a') + u"\nmore", "", false},
      {"1024 bytes", u"x y " + std::u16string(1020, u'a'), "x y", true},
      {"a 3-byte character crossing the limit", u"x " + std::u16string(1019, u'a') + u"\u20ac",
       "x", true},
      {"a pair crossing the limit", u"x " + std::u16string(1019, u'a') + u"\U0001F600", "x",
       true},
      {"quoted blanks are not cut at", u"x y \"" + a1000 + u" " + a1000 + u"\"", "x y", true},
      {"only quoted blanks: empty", u"\"" + a1000 + u" " + a1000 + u"\"", "", true},
      {"no blank at all: empty", std::u16string(1100, u'a'), "", true},
      {"a carriage return is a blank", u"ab\r" + std::u16string(1100, u'a'), "ab", true},
      {"a tab is a blank", u"ab\t" + std::u16string(1100, u'a'), "ab", true},
      {"a blank at 1023 is still in time", std::u16string(1023, u'a') + u" b",
       std::string(1023, 'a'), true},
      {"the last blank below the limit", u"p q" + std::u16string(1019, u'a') + u" " +
                                             std::u16string(10, u'b'),
       "p q" + std::string(1019, 'a'), true},
      {"no-break space is no blank", u"ab\u00a0" + std::u16string(1100, u'a'), "", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fw.clear_console();
    const Converted r = convert(c.units);
    ASSERT_TRUE(r.made);
    if (c.cut) {
      EXPECT_EQ(r.text, c.text);
      EXPECT_EQ(fw.console_text(), truncation_message(c.text.size()));
    } else {
      std::u16string whole = c.units.substr(0, c.units.find(u'\n'));
      EXPECT_EQ(r.text, fakefw::to_utf8(whole));
      EXPECT_EQ(fw.console_text(), u"");
    }
    EXPECT_EQ(r.length, static_cast<int>(r.text.size() + 1));
    EXPECT_LE(r.text.size(), STUB_CMDLINE_MAX);
  }
}

// The raw options are measured, all their bytes, before any cut.
TEST_F(CommandLine, MeasuresEveryByteOfTheOptions) {
  install_tpm();
  fw.set_load_options(u"\\zorun.efi a b\nc", true);
  const EFI_LOADED_IMAGE_PROTOCOL *image = fw.loaded_image();
  const Converted r = convert();
  EXPECT_EQ(r.text, "\\zorun.efi a b");
  ASSERT_EQ(tpm.extends().size(), 1u);
  const fakefw::Extend &e = tpm.extends()[0];
  EXPECT_EQ(e.flags, 0u);
  EXPECT_EQ(e.data, reinterpret_cast<uintptr_t>(image->LoadOptions));
  EXPECT_EQ(e.length, image->LoadOptionsSize);
  EXPECT_EQ(e.length, 34u);
  const uint8_t *options = static_cast<const uint8_t *>(image->LoadOptions);
  EXPECT_EQ(e.data_bytes, std::vector<uint8_t>(options, options + 34));
  // The load-options row of the tagged events.
  ASSERT_EQ(e.event.size(), 52u);
  EXPECT_EQ(std::memcmp(e.event.data() + 26, "LOADED_IMAGE::LoadOptions", 26), 0);

  // A cut line is measured whole too.
  const std::u16string longer = u"x " + std::u16string(2000, u'a');
  fw.set_load_options(longer, false);
  EXPECT_EQ(convert().text, "x");
  ASSERT_EQ(tpm.extends().size(), 2u);
  EXPECT_EQ(tpm.extends()[1].length, 4004u);

  // An odd last byte is measured with the rest, though no unit holds it.
  fw.set_load_options(u"ab", false);
  fw.loaded_image()->LoadOptionsSize = 3;
  EXPECT_EQ(convert().text, "a");
  ASSERT_EQ(tpm.extends().size(), 3u);
  EXPECT_EQ(tpm.extends()[2].length, 3u);
  EXPECT_EQ(tpm.extends()[2].data_bytes, (std::vector<uint8_t>{'a', 0, 'b'}));

  // Nothing to measure: no call at all, for null options whatever their
  // size, and for options of 0 bytes wherever they point.
  for (uint32_t size : {0u, 6u}) {
    fw.set_load_options(u"", false);
    fw.loaded_image()->LoadOptionsSize = size;
    convert();
  }
  fw.set_load_options(u"ab", false);
  fw.loaded_image()->LoadOptionsSize = 0;
  ASSERT_NE(fw.loaded_image()->LoadOptions, nullptr);
  EXPECT_EQ(convert().text, "");
  EXPECT_EQ(fw.calls(Service::Tcg2HashLogExtendEvent), 3u);
  EXPECT_EQ(fw.calls(Service::LocateProtocol), 3u);
}

// Every failure row: message, result, and what the firmware still holds.
TEST_F(CommandLine, FailureRows) {
  struct Row {
    const char *name;
    std::function<void()> setup;
    std::function<void()> run_and_check;
    std::u16string console;
  };
  const std::vector<Row> rows = {
      {"the command line's buffer is refused",
       [&] {
         install_tpm();
         fw.set_load_options(u"a b", true);
         // The measurement's event comes first.
         fw.fail(Service::AllocatePool, fw.calls(Service::AllocatePool) + 2,
                 EFI_OUT_OF_RESOURCES);
       },
       [&] {
         const Converted r = convert();
         EXPECT_FALSE(r.made);
         EXPECT_EQ(tpm.extends().size(), 1u) << "measured before the allocation";
       },
       u""},
      {"the text is too long",
       [&] { fw.set_load_options(u"x " + std::u16string(1100, u'a'), true); },
       [&] {
         const Converted r = convert();
         EXPECT_EQ(r.text, "x");
         EXPECT_EQ(r.length, 2);
       },
       truncation_message(1)},
      {"the measurement fails",
       [&] {
         install_tpm();
         fw.set_load_options(u"a b", true);
         fw.fail_next(Service::Tcg2HashLogExtendEvent, EFI_DEVICE_ERROR);
       },
       [&] { EXPECT_EQ(convert().text, "a b"); },
       console("EFI stub: WARNING: Failed to measure data for event 1: 0x80000007\r\n")},
      {"the parser's copy is refused",
       [&] { fw.fail_next(Service::AllocatePool, EFI_OUT_OF_RESOURCES); },
       [&] {
         EXPECT_EQ(stub_parse_cmdline_options("quiet noinitrd efi=debug,novamap"),
                   EFI_OUT_OF_RESOURCES);
         EXPECT_EQ(Settings::now(), first);
       },
       u""},
      {"unknown options and missing values are ignored",
       [] {},
       [&] {
         EXPECT_EQ(stub_parse_cmdline_options("foo efi video video=vesafb:list efi=bogus "
                                              "--=x =quiet"),
                   EFI_SUCCESS);
         Settings expected = first;
         expected.flag0 = 0;
         EXPECT_EQ(Settings::now(), expected);
         EXPECT_TRUE(video_requests.empty());
       },
       u""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    first.apply();
    fw.clear_console();
    const fakefw::Holdings before = fw.holdings();
    row.setup();
    row.run_and_check();
    EXPECT_EQ(fw.console_text(), row.console);
    EXPECT_EQ(fw.holdings(), before) << "everything given back";
  }
}

// --- Options -------------------------------------------------------------

TEST_F(CommandLine, OptionSequences) {
  Settings all_set = {10, 1, 0, 1, 1, 1, 1};
  struct Case {
    const char *line;
    Settings start;
    Settings expected;
  };
  const std::vector<Case> cases = {
      {"", first, first},
      {"   ", first, first},
      {"quiet", first, {4, 1, 0, 0, 0, 0, 0}},
      {"quiet=0", first, {4, 1, 0, 0, 0, 0, 0}},
      {"quiet efi=debug", first, {10, 1, 0, 0, 0, 0, 0}},
      {"efi=debug quiet", first, {4, 1, 0, 0, 0, 0, 0}},
      {"nokaslr", {7, 0, 0, 0, 0, 0, 0}, {7, 1, 0, 0, 0, 0, 0}},
      {"noinitrd", first, {7, 1, 1, 0, 0, 0, 0}},
      {"noinitrd=no", first, {7, 1, 1, 0, 0, 0, 0}},
      {"efi", all_set, all_set},
      {"efi=", all_set, {10, 1, 0, 0, 1, 1, 0}},
      {"efi=nochunk", first, {7, 1, 0, 1, 0, 0, 0}},
      {"efi=nochunk efi=novamap", first, {7, 1, 0, 0, 1, 0, 0}},
      {"efi=novamap efi=debug", first, {10, 1, 0, 0, 1, 0, 0}},
      {"efi=disable_early_pci_dma", first, {7, 1, 0, 0, 0, 1, 0}},
      {"efi=disable_early_pci_dma,no_disable_early_pci_dma", first, first},
      {"efi=no_disable_early_pci_dma,disable_early_pci_dma", first, first},
      {"efi=no_disable_early_pci_dma efi=disable_early_pci_dma", first, {7, 1, 0, 0, 0, 1, 0}},
      {"efi=disable_early_pci_dma efi=debug", first, {10, 1, 0, 0, 0, 1, 0}},
      {"efi=debug2,Debug,debu,xdebug", first, first},
      {"efi=,,debug,", first, {10, 1, 0, 0, 0, 0, 0}},
      {"efi=\"debug,novamap\"", first, {10, 1, 0, 0, 1, 0, 0}},
      {"\"quiet\"", first, {4, 1, 0, 0, 0, 0, 0}},
      {"\"a quiet\"", first, first},
      {"a=\"b quiet\" noinitrd", first, {7, 1, 1, 0, 0, 0, 0}},
      {"  quiet\t\tnoinitrd\r", first, {4, 1, 1, 0, 0, 0, 0}},
      {"xquiet quietx QUIET", first, first},
      {"-- quiet", first, first},
      {"efi=debug -- quiet", first, {10, 1, 0, 0, 0, 0, 0}},
      {"--=1 quiet", first, {4, 1, 0, 0, 0, 0, 0}},
      {"video=efifb:list quiet", first, {4, 1, 0, 0, 0, 0, 0}},
      // 0xa0 outside quotes ends a parameter, also as a UTF-8 second byte.
      {"quiet\xa0" "efi=debug", first, {10, 1, 0, 0, 0, 0, 0}},
      {"noinitrd\xc2\xa0quiet", first, {4, 1, 0, 0, 0, 0, 0}},
      {"efi=debug\xc3\xa0quiet", first, {4, 1, 0, 0, 0, 0, 0}},
      {"\"noinitrd\xc2\xa0quiet\"", first, first},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse(c.line, c.start), c.expected);
  }
  EXPECT_EQ(fw.console_text(), u"");
}

TEST_F(CommandLine, ParserWorksOnABoundedCopy) {
  // Null: nothing to do.
  const unsigned calls = fw.calls(Service::AllocatePool);
  EXPECT_EQ(stub_parse_cmdline_options(nullptr), EFI_SUCCESS);
  EXPECT_EQ(fw.calls(Service::AllocatePool), calls);

  // The text itself is never cut, and the copy is given back.
  char line[] = "a=\"b c\" \"d e\" quiet";
  const std::string original = line;
  const fakefw::Holdings before = fw.holdings();
  EXPECT_EQ(stub_parse_cmdline_options(line), EFI_SUCCESS);
  EXPECT_EQ(std::string(line, sizeof line - 1), original);
  EXPECT_EQ(fw.holdings(), before);
  EXPECT_EQ(fw.call_log()[fw.call_log().size() - 2].args,
            (std::vector<uint64_t>{EfiLoaderData, sizeof line}));

  // Only the first 1,023 bytes are parsed.
  const std::string cut = std::string(1017, 'x') + " quiet";
  EXPECT_EQ(parse(cut.c_str()).level, 4);
  const std::string beyond = std::string(1018, 'x') + " quiet";
  EXPECT_EQ(parse(beyond.c_str()).level, 7);
}

TEST_F(CommandLine, VideoOptionGoesToTheGraphicsParser) {
  const struct {
    const char *line;
    std::vector<std::string> requests;
  } cases[] = {
      {"video=efifb:list", {"list"}},
      {"video=efifb:", {""}},
      {"video=efifb:mode=2 video=efifb:auto", {"mode=2", "auto"}},
      {"video=\"efifb:800x600\"", {"800x600"}},
      {"video=vesafb:list", {}},
      {"video", {}},
      {"video=efifb", {}},
      {"videox=efifb:list", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    video_requests.clear();
    EXPECT_EQ(stub_parse_cmdline_options(c.line), EFI_SUCCESS);
    EXPECT_EQ(video_requests, c.requests);
  }
}

TEST(SplitNextParam, CutsOneParameterInPlace) {
  const struct {
    const char *text;
    const char *param;
    const char *value; // null: no '='
    const char *rest;
  } cases[] = {
      {"a=\"b c\"", "a", "b c", ""},
      {"\"a b\"", "a b", nullptr, ""},
      {"a=b\"c d\"", "a", "b\"c d\"", ""},
      {"=x=y", "=x", "y", ""},
      {"a b", "a", nullptr, "b"},
      {"a=b   c=d", "a", "b", "c=d"},
      {"a=", "a", "", ""},
      {"a=\"", "a", "", ""},
      {"a=\"\" b", "a", "", "b"},
      {"\"a=b\" c", "a", "b", "c"},
      {"\"a=\" x", "a", "", "x"},
      {"\"", "", nullptr, ""},
      {"\"\"", "", nullptr, ""},
      {"=", "=", nullptr, ""},
      {"a==b", "a", "=b", ""},
      {"\"a\"b c", "a\"b", nullptr, "c"},
      {"a\xa0" "b", "a", nullptr, "b"},
      {"a\"\xa0\"b c", "a\"\xa0\"b", nullptr, "c"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<char> text(c.text, c.text + std::strlen(c.text) + 1);
    char *param = nullptr;
    char *value = reinterpret_cast<char *>(1);
    char *rest = stub_split_next_param(text.data(), &param, &value);
    EXPECT_STREQ(param, c.param);
    if (c.value == nullptr) {
      EXPECT_EQ(value, nullptr);
    } else {
      ASSERT_NE(value, nullptr);
      EXPECT_STREQ(value, c.value);
    }
    EXPECT_STREQ(rest, c.rest);
    EXPECT_GE(rest, text.data());
    EXPECT_LT(rest, text.data() + text.size());
  }
}

TEST(ListHasWord, ExactItemsOnly) {
  const struct {
    const char *list;
    const char *word;
    int result;
  } cases[] = {
      {"debug", "debug", 1},         {"a,debug", "debug", 1},  {"debug,a", "debug", 1},
      {",,debug,", "debug", 1},      {"debug2", "debug", 0},   {"Debug", "debug", 0},
      {"deb", "debug", 0},           {"deb,ug", "debug", 0},   {"", "debug", 0},
      {"xdebug,debugx", "debug", 0}, {"a,,b", "", 1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(stub_list_has_word(c.list, c.word), c.result) << c.list << " / " << c.word;
  }
}

TEST(SkipWhitespace, StopsAtTheFirstNonBlank) {
  const char text[] = " \t\n\v\f\r\xa0x";
  EXPECT_EQ(stub_skip_whitespace(text), text + 7);
  const char blanks[] = "  ";
  EXPECT_EQ(stub_skip_whitespace(blanks), blanks + 2);
  const char other[] = "\x85x"; // no class at all
  EXPECT_EQ(stub_skip_whitespace(other), other);
}

TEST(CharClassTable, EveryByteValue) {
  const struct {
    unsigned first, last;
    uint8_t entry;
  } rows[] = {
      {0x00, 0x08, 0x08}, {0x09, 0x0d, 0x28}, {0x0e, 0x1f, 0x08}, {0x20, 0x20, 0xa0},
      {0x21, 0x2f, 0x10}, {0x30, 0x39, 0x04}, {0x3a, 0x40, 0x10}, {0x41, 0x46, 0x41},
      {0x47, 0x5a, 0x01}, {0x5b, 0x60, 0x10}, {0x61, 0x66, 0x42}, {0x67, 0x7a, 0x02},
      {0x7b, 0x7e, 0x10}, {0x7f, 0x7f, 0x08}, {0x80, 0x9f, 0x00}, {0xa0, 0xa0, 0xa0},
      {0xa1, 0xbf, 0x10}, {0xc0, 0xd6, 0x01}, {0xd7, 0xd7, 0x10}, {0xd8, 0xde, 0x01},
      {0xdf, 0xf6, 0x02}, {0xf7, 0xf7, 0x10}, {0xf8, 0xff, 0x02},
  };
  unsigned next = 0;
  for (const auto &row : rows) {
    ASSERT_EQ(row.first, next);
    for (unsigned b = row.first; b <= row.last; b++) {
      EXPECT_EQ(stub_char_class_table[b], row.entry) << "byte 0x" << std::hex << b;
    }
    next = row.last + 1;
  }
  EXPECT_EQ(next, 256u);
}

// --- Number parsers -------------------------------------------------------

TEST(NumberParsers, ParseUll) {
  const struct {
    const char *text;
    unsigned base;
    uint64_t value;
    size_t end;
  } cases[] = {
      {"0x1f", 0, 31, 4},
      {"0X1F", 0, 31, 4},
      {"017", 0, 15, 3},
      {"0x", 0, 0, 1},
      {"0xg", 0, 0, 1},
      {"12abc", 0, 12, 2},
      {"0", 0, 0, 1},
      {"089", 0, 0, 1},
      {"", 0, 0, 0},
      {"-5", 0, 0, 0},
      {" 5", 0, 0, 0},
      {"0xg", 16, 0, 2},
      {"0x", 16, 0, 2},
      {"ff", 16, 255, 2},
      {"0XfFz", 16, 255, 4},
      {"0x10", 10, 0, 1},
      {"777", 8, 511, 3},
      {"19", 8, 1, 1},
      {"101", 2, 5, 3},
      {"zz", 36, 0, 0}, // letters past f are no digits
      {"18446744073709551615", 10, 18446744073709551615ull, 20},
      {"18446744073709551616", 10, 0, 20}, // wraps
      {"0xffffffffffffffff1", 0, 0xfffffffffffffff1ull, 19},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " base " + std::to_string(c.base));
    char *end = nullptr;
    EXPECT_EQ(stub_parse_ull(c.text, &end, c.base), c.value);
    EXPECT_EQ(end, c.text + c.end);
    EXPECT_EQ(stub_parse_ull(c.text, nullptr, c.base), c.value);
  }
}

TEST(NumberParsers, ParseLong) {
  const struct {
    const char *text;
    int32_t value;
    size_t end;
  } cases[] = {
      {"-5", -5, 2},       {"5", 5, 1},
      {"-0x10", -16, 5},   {"4294967295", -1, 10},
      {"-2147483648", INT32_MIN, 11}, {"0x100000005", 5, 11},
      {"-", 0, 1},
  };
  for (const auto &c : cases) {
    char *end = nullptr;
    EXPECT_EQ(stub_parse_long(c.text, &end, 0), c.value) << c.text;
    EXPECT_EQ(end, c.text + c.end) << c.text;
  }
}

TEST(NumberParsers, ParseIntItem) {
  const struct {
    const char *text;
    int result;
    int value;
    size_t end;
  } cases[] = {
      {"12", 1, 12, 2},   {"12,3", 2, 12, 3},  {"12-3", 3, 12, 2}, {"-7,", 2, -7, 3},
      {"0x10x", 1, 16, 4}, {"", 0, -99, 0},    {"x", 0, 0, 0},     {"-x", 0, 0, 1},
      {",", 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    char *text = const_cast<char *>(c.text);
    int value = -99;
    EXPECT_EQ(stub_parse_int_item(&text, &value), c.result);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(text, c.text + c.end);
  }
  char *none = nullptr;
  EXPECT_EQ(stub_parse_int_item(&none, nullptr), 0);
  char *text = const_cast<char *>("5,");
  EXPECT_EQ(stub_parse_int_item(&text, nullptr), 2);
}

TEST(NumberParsers, ParseIntList) {
  constexpr int guard = 0x5a5a5a5a;
  const struct {
    const char *text;
    int n;
    std::vector<int> numbers; // numbers[0] .. numbers[n - 1] (numbers[0] alone for n 0)
    size_t end;
  } cases[] = {
      {"1,3-5,9", 8, {5, 1, 3, 4, 5, 9, guard, guard}, 7},
      {"1,3-5,9", 0, {5}, 7},
      {"1,3-5,9", 4, {3, 1, 3, 4}, 4},
      {"1-10", 4, {9, 1, 2, 3}, 2},
      {"5-3,1", 4, {0, 5, guard, guard}, 2},
      // A range a-a is the one number a, and the list goes on after it.
      {"4-4,7", 8, {2, 4, 7, guard, guard, guard, guard, guard}, 5},
      {"-3--1", 8, {3, -3, -2, -1, guard, guard, guard, guard}, 5},
      {"1,,2", 4, {1, 1, 0, guard}, 2},
      {"", 4, {0, guard, guard, guard}, 0},
      {"7", 1, {0}, 0},
      // A range too long for an int still never writes past n.
      {"0-2147483647", 4, {2147483647, 0, 1, 2}, 2},
      {"-2147483648-2147483647", 3, {-1, -2147483648, -2147483647}, 12},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " n " + std::to_string(c.n));
    std::vector<int> numbers(16, guard);
    const char *end = stub_parse_int_list(c.text, c.n, numbers.data());
    EXPECT_EQ(end, c.text + c.end);
    const size_t written = c.n == 0 ? 1 : static_cast<size_t>(c.n);
    EXPECT_EQ(std::vector<int>(numbers.begin(), numbers.begin() + written), c.numbers);
    for (size_t i = written; i < numbers.size(); i++) {
      EXPECT_EQ(numbers[i], guard) << "slot " << i;
    }
  }
}

TEST(NumberParsers, ParseSizeSuffix) {
  const struct {
    const char *text;
    uint64_t value;
    size_t end;
  } cases[] = {
      {"4k", 4096, 2},          {"4K", 4096, 2},           {"2M", 2097152, 2},
      {"1g", 1ull << 30, 2},    {"1T", 1ull << 40, 2},     {"1p", 1ull << 50, 2},
      {"1E", 1ull << 60, 2},    {"3x", 3, 1},              {"16", 16, 2},
      {"0x10K", 16384, 5},      {"4kk", 4096, 2},          {"32E", 0, 3},
      {"k", 0, 1},
  };
  for (const auto &c : cases) {
    char *end = nullptr;
    EXPECT_EQ(stub_parse_size_suffix(c.text, &end), c.value) << c.text;
    EXPECT_EQ(end, c.text + c.end) << c.text;
    EXPECT_EQ(stub_parse_size_suffix(c.text, nullptr), c.value) << c.text;
  }
}

TEST(Options, Flag0AndTheLoadOptionsHook) {
  stub_opt_flag0 = 0;
  EXPECT_EQ(stub_opt_flag0_is_clear(), 1);
  stub_opt_flag0 = 1;
  EXPECT_EQ(stub_opt_flag0_is_clear(), 0);
  stub_opt_flag0 = 0;

  const char16_t units[] = u"a";
  const void *options = units;
  uint32_t size = sizeof units;
  stub_load_options_hook(&options, &size);
  EXPECT_EQ(options, units);
  EXPECT_EQ(size, sizeof units);
}

}  // namespace
