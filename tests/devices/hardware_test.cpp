// The device readings that need no device: the peripherals record read from
// JSON, the drawer command, the scale's answer frames, scale labels and their
// check digit (against zint's EAN-13 as zbarimg reads it back).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "devices/hardware.hpp"
#include "devices/peripherals_config.hpp"
#include "devices/scale_barcode.hpp"
#include "devices/scale_frame.hpp"
#include "platform/child_process.hpp"

namespace qv::devices {
namespace {

// The whole dumped text is compared, so a renamed, added or dropped member fails here, as does a
// changed default. The loop then feeds an array, null, a text and a number in place of an object:
// each loads as the defaults instead of failing.
TEST(PeripheralsConfig, DefaultsAndTheirJsonForm) {
  const json d = peripherals_config_to_json(default_peripherals_config());
  EXPECT_EQ(d.dump(), R"({"drawerAutoOpenCash":false,"drawerCommandHex":"1B 70 00 19 FA","drawerEnabled":false,)"
                      R"("drawerPrinterName":"","scaleEanCodeLen":6,"scaleEanEnabled":true,"scaleEanMode":"weight",)"
                      R"("scaleEanPrefix":"2","scaleSerialBaud":9600,"scaleSerialEnabled":false,)"
                      R"("scaleSerialPort":"/dev/ttyS0","scaleSerialProtocol":"toledo"})");
  for (const json& v : {json::array(), json(nullptr), json("x"), json(3)})
    EXPECT_EQ(peripherals_config_from_json(v), default_peripherals_config()) << v.dump();
}

// Each case sets one member and reads it back after loading. An integer code length is clamped, so
// 2 and 0 give 4 and 9 gives 6, while -1, 5.0 and "5" do not count as usable integers and give the
// default 6.
TEST(PeripheralsConfig, EachMemberByItsRule) {
  struct Case {
    const char* member;
    json given;
    json loaded;
  };
  // Texts are trimmed before they are judged. A port " com3 " becomes "COM3" while "/dev/ttyUSB0"
  // keeps its case, and an unknown mode or protocol falls back to the default. The baud rate is
  // accepted up to 4294967295; one more gives 9600 and does not wrap round to 0.
  const Case cases[] = {
      {"scaleEanCodeLen", 2, 4},          {"scaleEanCodeLen", 0, 4},
      {"scaleEanCodeLen", 9, 6},          {"scaleEanCodeLen", 5, 5},
      {"scaleEanCodeLen", -1, 6},         {"scaleEanCodeLen", 5.0, 6},
      {"scaleEanCodeLen", "5", 6},        {"scaleEanMode", " PRICE ", "price"},
      {"scaleEanMode", "preco", "weight"}, {"scaleSerialProtocol", "Filizola", "filizola"},
      {"scaleSerialProtocol", " URANO ", "urano"}, {"scaleSerialProtocol", "TOLEDO_PRIX", "toledo"},
      {"scaleSerialPort", " com3 ", "COM3"}, {"scaleSerialPort", "", "/dev/ttyS0"},
      {"scaleSerialPort", 3, "/dev/ttyS0"}, {"scaleSerialPort", " /dev/ttyUSB0 ", "/dev/ttyUSB0"},
      {"scaleSerialBaud", 0, 9600},
      {"scaleSerialBaud", 19200, 19200},  {"scaleSerialBaud", -2400, 9600},
      {"scaleSerialBaud", 4294967296ULL, 9600}, {"scaleSerialBaud", 4294967295ULL, 4294967295ULL},
      {"scaleSerialBaud", "19200", 9600}, {"drawerPrinterName", "   ", ""},
      {"drawerPrinterName", " Caixa 1 ", "Caixa 1"}, {"drawerCommandHex", "   ", "1B 70 00 19 FA"},
      {"drawerCommandHex", " 1B 70 01 ", "1B 70 01"}, {"scaleEanPrefix", " ", "2"},
      {"scaleEanPrefix", " 20 ", "20"},   {"drawerEnabled", "true", false},
      {"drawerEnabled", true, true},      {"scaleEanEnabled", false, false},
      {"scaleEanEnabled", 0, true},
  };
  for (const auto& c : cases) {
    // The extra "user" member stands for a key the record does not know; it must not disturb the
    // loading of its neighbour.
    const json got = peripherals_config_to_json(peripherals_config_from_json(json{{c.member, c.given}, {"user", 1}}));
    EXPECT_EQ(got[c.member], c.loaded) << c.member << " = " << c.given.dump();
  }
}

TEST(DrawerCommand, HexTextToBytes) {
  for (const char* t : {"1B700019FA", "1b 70 00 19 fa", "1B-70-00-19-FA", "1B:70:00:19:FA"}) {
    auto b = parse_drawer_command_hex(t);
    ASSERT_TRUE(b) << t;
    // The length 5 is given because the third byte is zero: built from the bare literal, the
    // string would end after two bytes.
    EXPECT_EQ(*b, std::string("\x1B\x70\x00\x19\xFA", 5)) << t;
  }
  // A written 0x keeps its 0: five such bytes leave fifteen digits.
  for (const char* t : {"1B700", "", "  ", "zz-yy", "0x1B,0x70,0x00,0x19,0xFA"}) {
    // "1B700" has five digits, which leaves half a byte over; the blank texts and "zz-yy" hold no
    // hex digit. All are refused with the one message instead of giving an empty command.
    auto b = parse_drawer_command_hex(t);
    ASSERT_FALSE(b) << t;
    EXPECT_EQ(b.error(), "Comando ESC/POS em hexadecimal inválido (ex: 1B 70 00 19 FA).");
  }
}

TEST(ScaleFrame, ReadingsOfTheThreeProtocols) {
  struct Case {
    std::string bytes;
    const char* protocol;
    double kg;          // when `message` is empty
    const char* message;
  };
  // The pieces are joined at run time because a hex escape takes in every hex digit after it:
  // written as one literal, "\x02" would swallow the "01" of the weight.
  const std::string stx_etx = std::string("\x02") + "01.250" + "\x03";
  // Digits without a separator count as thousandths: "01250" is 1.25 kg. Four digits suffice for
  // urano, so "0125" is 0.125 there and an error under the other two. From "12 345 678" toledo
  // yields the first six digits, 123.456, and urano the last six, 345.678. A minus sign is
  // dropped, 1.2345 rounds to 1.235, and an unknown protocol name still gets a reading. The
  // overload letters win over a weight in the same frame.
  const Case cases[] = {
      {stx_etx, "toledo", 1.25, ""},
      {stx_etx, "filizola", 1.25, ""},
      {stx_etx, "urano", 1.25, ""},
      {"01250", "toledo", 1.25, ""},
      {"0125", "toledo", 0, "Não foi possível ler o peso do protocolo Toledo: '0125'"},
      {"0125", "filizola", 0, "Não foi possível ler o peso do protocolo Filizola: '0125'"},
      {"0125", "urano", 0.125, ""},
      {"012", "urano", 0, "Não foi possível ler o peso do protocolo Urano: '012'"},
      {"PESO: 1,500 kg", "filizola", 1.5, ""},
      {"PESO L: 001,250kg", "urano", 1.25, ""},
      {"12 345 678", "urano", 345.678, ""},
      {"12 345 678", "toledo", 123.456, ""},
      {"12.345.678", "toledo", 123.456, ""},
      {"-0.500", "toledo", 0.5, ""},
      {"-0.500", "urano", 0.5, ""},
      {" 1.2345 ", "", 1.235, ""},
      {"01.250", " URANO ", 1.25, ""},
      {"01.250", "outra", 1.25, ""},
      {"iiiii", "toledo", 0, "Peso instável na balança. Aguarde estabilizar e tente novamente."},
      {"NNNNN", "urano", 0, "Peso negativo na balança. Faça a tara ou zere a balança."},
      {"SSSSS 01.250", "filizola", 0, "Sobrecarga na balança."},
      {"\x02\x03\r\n", "toledo", 0, "Balança não retornou dados. Verifique o cabo serial e a porta serial configurada."},
      {"P\xC3\xA0 01.500", "toledo", 1.5, ""},
  };
  for (const auto& c : cases) {
    auto r = parse_scale_frame(c.bytes, c.protocol);
    // An empty message marks a case that must give a weight; otherwise the text is the exact error
    // expected and kg is ignored.
    if (*c.message) {
      ASSERT_FALSE(r) << c.bytes << " / " << c.protocol << " -> " << r.value_or(-1);
      EXPECT_EQ(r.error(), c.message) << c.bytes;
    } else {
      // r.error() is read only when the assertion fails, since gtest evaluates the streamed part
      // just then, and at that point r does hold an error.
      ASSERT_TRUE(r) << c.bytes << " / " << c.protocol << ": " << r.error();
      EXPECT_DOUBLE_EQ(*r, c.kg) << c.bytes << " / " << c.protocol;
    }
  }
}

TEST(ScaleBarcode, LabelsUnderTheSettings) {
  const PeripheralsConfig d = default_peripherals_config();
  // With prefix "2" and six code digits the label splits as 2, 000123, 01234 and check digit 6:
  // the code loses its leading zeros and 01234 thousandths make 1.234 kg.
  auto l = parse_scale_barcode("2000123012346", d);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->productCode, "123");
  EXPECT_EQ(l->mode, "weight");
  EXPECT_DOUBLE_EQ(l->weightKg, 1.234);
  EXPECT_EQ(l->digits, "2000123012346");
  // Characters that are not digits are dropped before the thirteen are counted, so blanks and a
  // trailing letter do no harm.
  auto spaced = parse_scale_barcode(" 2 000123 01234 6x", d);
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->productCode, "123");
  EXPECT_FALSE(parse_scale_barcode("2000123012341", d));   // its check digit is 6
  EXPECT_FALSE(parse_scale_barcode("789123012346", d));    // twelve digits
  // The check digit 0 is right for these twelve digits, so the prefix alone causes the refusal.
  EXPECT_FALSE(parse_scale_barcode("7891230123460", d));   // another prefix
  // An all-zero code keeps one zero and does not become empty.
  EXPECT_EQ(parse_scale_barcode("2000000012346", d)->productCode, "0");

  PeripheralsConfig price = d;
  price.scaleEanMode = "price";
  // The same value digits now count hundredths: 01234 is 12.34.
  EXPECT_DOUBLE_EQ(parse_scale_barcode("2000123012346", price)->totalPrice, 12.34);
  EXPECT_EQ(parse_scale_barcode("2000123012346", price)->mode, "price");

  PeripheralsConfig p20 = d;
  p20.scaleEanPrefix = "20";
  // A longer prefix shifts the split: 20, 001230, 1234, 6. The value has one digit fewer but is
  // still thousandths, so the weight stays 1.234.
  auto l20 = parse_scale_barcode("2000123012346", p20);
  ASSERT_TRUE(l20);
  EXPECT_EQ(l20->productCode, "1230");
  EXPECT_DOUBLE_EQ(l20->weightKg, 1.234);

  PeripheralsConfig len4 = d;
  len4.scaleEanCodeLen = 4;
  auto l4 = parse_scale_barcode("2001201234568", len4);
  ASSERT_TRUE(l4);
  EXPECT_EQ(l4->productCode, "12");
  EXPECT_DOUBLE_EQ(l4->weightKg, 123.456);  // seven value digits
  // Eight prefix digits, four code digits and the check digit use up all thirteen.
  len4.scaleEanPrefix = "20012012";
  EXPECT_FALSE(parse_scale_barcode("2001201234568", len4));  // no value digit left

  PeripheralsConfig off = d;
  off.scaleEanEnabled = false;
  EXPECT_FALSE(parse_scale_barcode("2000123012346", off));
}

TEST(ScaleBarcode, CheckDigitAgreesWithZintAndZbar) {
  if (!std::filesystem::exists("/usr/bin/zint") || !std::filesystem::exists("/usr/bin/zbarimg"))
    GTEST_SKIP() << "zint e zbarimg não instalados (scripts/setup)";
  // Eleven digits, and twelve characters with a letter among them, give no check digit; exactly
  // twelve digits are needed.
  EXPECT_FALSE(ean13_check_digit("20001230123"));
  EXPECT_FALSE(ean13_check_digit("20001230123a"));
  // The fixed seed yields the same codes in every run, so a failure can be repeated.
  std::mt19937 rng(7);
  // The process id in the name keeps test runs going on at the same time out of each other's
  // images.
  const auto dir = std::filesystem::temp_directory_path() / ("qv-ean-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (int i = 0; i < 12; ++i) {
    std::string twelve;
    for (int k = 0; k < 12; ++k) twelve += static_cast<char>('0' + rng() % 10);
    // The first code is the label from the tests above. With weights 1 and 3 in turn its digits
    // sum to 34, and 6 more reach the next multiple of ten.
    if (i == 0) twelve = "200012301234";
    const auto png = (dir / (twelve + ".png")).string();
    // zint is given twelve digits and works out the thirteenth itself, which makes it an
    // independent source for the comparison.
    auto made = platform::run_child({.program = "/usr/bin/zint", .args = {"-b", "13", "-d", twelve, "-o", png}});
    ASSERT_TRUE(made && made->succeeded()) << twelve;
    auto read = platform::run_child({.program = "/usr/bin/zbarimg", .args = {"--raw", "-q", png}});
    ASSERT_TRUE(read) << twelve;
    std::string digits;
    for (char c : read->out)
      if (c >= '0' && c <= '9') digits += c;
    // An unread image leaves fewer digits; stopping here keeps digits[12] below within the string.
    ASSERT_EQ(digits.size(), 13u) << read->out;
    EXPECT_EQ(digits.substr(0, 12), twelve);
    EXPECT_EQ(ean13_check_digit(twelve), digits[12] - '0') << twelve;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::devices
