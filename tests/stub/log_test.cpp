// Console output and the leveled printer, asserted on the units the fake
// firmware's console recorded for each OutputString call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakefw.h"
#include "stub/console.h"
#include "stub/log.h"
#include "stub/system_table.h"

namespace {

using fakefw::Service;

class Printer : public ::testing::Test {
 protected:
  void SetUp() override {
    stub_system_table = fw.system_table();
    stub_log_level = STUB_LOG_LEVEL_DEFAULT;
  }
  void TearDown() override {
    stub_system_table = nullptr;
    stub_log_level = STUB_LOG_LEVEL_DEFAULT;
    EXPECT_TRUE(fw.misuse().empty()) << fw.misuse().front();
  }
  std::u16string text() const { return fw.console_text(); }
  std::vector<size_t> piece_sizes() const {
    std::vector<size_t> sizes;
    for (const std::u16string &w : fw.console_writes()) {
      sizes.push_back(w.size());
    }
    return sizes;
  }

  fakefw::Firmware fw;
};

std::u16string u(const char *ascii) { return fakefw::utf16(ascii); }
const uint16_t *units(const char16_t *t) { return reinterpret_cast<const uint16_t *>(t); }

// Every marker at the three levels the options give: what is shown, with
// which prefix, and what stub_log returns.
TEST_F(Printer, LevelsAndMarkers) {
  struct Marker {
    std::string format;  // marker + "msg"
    int level;           // -1: always shown
    bool prefixed;
    std::string shown;   // the text after any prefix
  };
  std::vector<Marker> markers;
  for (char digit = '0'; digit <= '7'; digit++) {
    markers.push_back({std::string("\x01") + digit + "msg", digit - '0', true, "msg"});
  }
  markers.push_back({"\x01" "cmsg", -1, false, "msg"});
  markers.push_back({"\x01" "8msg", -1, false, "\x01" "8msg"});
  markers.push_back({"\x01", -1, false, "\x01"});
  markers.push_back({"msg", -1, false, "msg"});

  for (int32_t level : {STUB_LOG_LEVEL_QUIET, STUB_LOG_LEVEL_DEFAULT, STUB_LOG_LEVEL_DEBUG}) {
    for (const Marker &m : markers) {
      SCOPED_TRACE("level " + std::to_string(level) + " marker level " +
                   std::to_string(m.level) + " text " + m.format);
      stub_log_level = level;
      fw.clear_console();
      const int32_t result = stub_log(m.format.c_str());
      const bool shown = m.level < level;
      EXPECT_EQ(result, shown ? static_cast<int32_t>(m.shown.size()) : 0);
      const std::u16string expected =
          shown ? (m.prefixed ? u"EFI stub: " : u"") + u(m.shown.c_str()) : u"";
      EXPECT_EQ(text(), expected);
    }
  }
}

TEST_F(Printer, ReadMarker) {
  EXPECT_EQ(stub_log_read_marker(STUB_LOG_ERROR "x").level, 3);
  EXPECT_EQ(stub_log_read_marker(STUB_LOG_ERROR "x").length, 2u);
  EXPECT_EQ(stub_log_read_marker(STUB_LOG_CONTINUE "x").level, -1);
  EXPECT_EQ(stub_log_read_marker(STUB_LOG_CONTINUE "x").length, 2u);
  EXPECT_EQ(stub_log_read_marker("\x01" "9").length, 0u);
  EXPECT_EQ(stub_log_read_marker("").length, 0u);
}

TEST_F(Printer, FormatsItsArguments) {
  EXPECT_EQ(stub_log(STUB_LOG_INFO "x=%d %s\n", -5, "y"), 7);
  EXPECT_EQ(text(), u"EFI stub: x=-5 y\r\n");
}

TEST_F(Printer, EmptyLeveledMessageStillWritesThePrefix) {
  EXPECT_EQ(stub_log(STUB_LOG_INFO ""), 0);
  EXPECT_EQ(fw.console_writes(), std::vector<std::u16string>{u"EFI stub: "});
}

TEST_F(Printer, ExactlyTwoHundredFiftyFiveBytesFit) {
  const std::string message(255, 'a');
  EXPECT_EQ(stub_log("%s", message.c_str()), 255);
  EXPECT_EQ(text(), u(message.c_str()));
}

TEST_F(Printer, TwoHundredFiftySixBytesAreCut) {
  const std::string message(256, 'a');
  EXPECT_EQ(stub_log(STUB_LOG_ERROR "%s", message.c_str()), -1);
  EXPECT_EQ(text(), u"EFI stub: " + u(std::string(255, 'a').c_str()) +
                        u"[Message truncated]\r\n");
}

// A cut at 255 bytes that splits a two-byte character leaves its lead byte,
// which is shown as the character of that value.
TEST_F(Printer, CutThroughACharacterShowsItsLeadByte) {
  const std::string message = std::string(254, 'a') + "\xc3\xa9";
  EXPECT_EQ(stub_log("%s", message.c_str()), -1);
  EXPECT_EQ(text(), u(std::string(254, 'a').c_str()) + u"\u00c3" + u"[Message truncated]\r\n");
}

TEST_F(Printer, LineFeedsBecomeCarriageReturnLineFeed) {
  stub_console_out_utf8("a\nb\r\n");
  EXPECT_EQ(text(), u"a\r\nb\r\r\n");
}

TEST_F(Printer, EmptyTextWritesNothing) {
  stub_console_out_utf8("");
  EXPECT_EQ(fw.calls(Service::OutputString), 0u);
}

// Decoding: valid forms become their code points (above U+FFFF as a
// surrogate pair); everything else is shown byte by byte.
TEST_F(Printer, Utf8Decoding) {
  struct Decoding {
    const char *text;
    std::u16string units;
  };
  const Decoding table[] = {
      {"\xc3\xa9\xe2\x82\xac", u"\u00e9\u20ac"},
      {"\xf0\x9f\x98\x80", u"\xd83d\xde00"},
      {"\xf4\x8f\xbf\xbf", u"\xdbff\xdfff"},            // U+10FFFF
      {"\xc0\x80", u"\u00c0\u0080"},                    // overlong NUL
      {"\xe0\x80\xaf", u"\u00e0\u0080\u00af"},          // overlong '/'
      {"\xf0\x8f\xbf\xbf", u"\u00f0\u008f\u00bf\u00bf"},  // overlong U+FFFF
      {"\xed\xa0\x80", u"\u00ed\u00a0\u0080"},          // a surrogate's UTF-8 form
      {"\xf4\x90\x80\x80", u"\u00f4\u0090\u0080\u0080"},  // above U+10FFFF
      {"\x80x", u"\u0080x"},                            // continuation without lead
      {"\xe2\x82x", u"\u00e2\u0082x"},                  // cut short
      {"\xe2\x82", u"\u00e2\u0082"},                    // cut short by the NUL
      {"\xf8\x88\x80\x80\x80", u"\u00f8\u0088\u0080\u0080\u0080"},  // five-byte form
      {"\xff\xfe", u"\u00ff\u00fe"},
  };
  for (const Decoding &d : table) {
    SCOPED_TRACE(d.text);
    fw.clear_console();
    stub_console_out_utf8(d.text);
    EXPECT_EQ(text(), d.units);
  }
}

TEST_F(Printer, LongTextGoesInPiecesOfAtMost127Units) {
  const std::string ascii(300, 'x');
  stub_console_out_utf8(ascii.c_str());
  EXPECT_EQ(piece_sizes(), (std::vector<size_t>{126, 126, 48}));
  EXPECT_EQ(text(), u(ascii.c_str()));
}

// A carriage return travels with its line feed and a surrogate pair stays
// together, even where that makes a piece of 127 units.
TEST_F(Printer, PairsStayInOnePiece) {
  stub_console_out_utf8((std::string(125, 'a') + "\nb").c_str());
  ASSERT_EQ(piece_sizes(), (std::vector<size_t>{127, 1}));
  EXPECT_EQ(fw.console_writes()[0].substr(125), u"\r\n");

  fw.clear_console();
  stub_console_out_utf8((std::string(125, 'a') + "\xf0\x9f\x98\x80" + "b").c_str());
  ASSERT_EQ(piece_sizes(), (std::vector<size_t>{127, 1}));
  EXPECT_EQ(fw.console_writes()[0].substr(125), u"\xd83d\xde00");
}

// Without a console-output protocol the printer writes nothing and calls
// through no null pointer; the caller's flow is unchanged.
TEST_F(Printer, NoConsoleOutput) {
  fw.remove_console();
  EXPECT_EQ(stub_console_out_utf16(units(u"x")), EFI_UNSUPPORTED);
  EXPECT_EQ(stub_log(STUB_LOG_ERROR "ERROR: lost %d\n", 1), 14);
  EXPECT_EQ(fw.calls(Service::OutputString), 0u);
}

// The console's status is passed on by the UTF-16 writer and otherwise
// ignored: a failing console loses the text, the printer goes on.
TEST_F(Printer, ConsoleFailureIsIgnored) {
  fw.fail(Service::OutputString, 1, EFI_DEVICE_ERROR, fakefw::forever);
  EXPECT_EQ(stub_console_out_utf16(units(u"x")), EFI_DEVICE_ERROR);
  EXPECT_EQ(stub_log(STUB_LOG_INFO "abc\n"), 4);
  EXPECT_EQ(fw.calls(Service::OutputString), 3u);
  EXPECT_TRUE(fw.console_writes().empty());
}

}  // namespace
