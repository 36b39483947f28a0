/*
 * Builds, as plain text in schema order, the XML of an NF-e (model 55) or NFC-e (65) and of the
 * event, voiding and distribution requests. build_nfe_xml checks the company and the items, makes
 * the access key, has nfe_item_shares spread the document's discount and charges, and lets
 * write_item write each item and fill an ItemAmounts. The sums of those amounts give the totals
 * and vNF, which then feeds the payments and the QR code, so this order must hold. Signing happens
 * elsewhere: append_nfce_supl takes the signed text and swaps in the offline QR code. The fill
 * functions complete an item from its product and are useful only before the build.
 */
#include "fiscal/nfe/fiscal_xml_nfe.hpp"
#include "fiscal/nfe/icms_situations.hpp"

#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "fiscal/catalogue/fiscal_cfop_rules.hpp"
#include "fiscal/fiscal_escape.hpp"
#include "fiscal/emitter_address.hpp"
#include "fiscal/catalogue/gtin_rules.hpp"
#include "fiscal/product_fiscal.hpp"
#include "fiscal/sefaz/sefaz_endpoints.hpp"

namespace qv::fiscal {
namespace {

using common::digits_only;

// ---------------------------------------------------------------- texts and numbers

std::string_view text_of(const json& object, std::string_view key) {
  // Missing, of another type, or not in an object all read as empty, so callers need no checks of
  // their own. The view points into the JSON string itself: keep the object alive and unchanged
  // while it is used.
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return common::trim_unicode_ws(it->get_ref<const std::string&>());
}

// Presence is enough: a key holding null counts. item_price relies on this, so a "valorUnitario"
// that is present but unreadable gives 0 and does not fall back to "preco".
bool has_key(const json& object, std::string_view key) { return object.is_object() && object.contains(key); }

// Decodes one UTF-8 sequence at `i`; an invalid byte gives U+FFFD and moves one byte.
char32_t next_code_point(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte tells the length: 0xC3 shifted right by 5 is 6, so two bytes. For C3 A7 the lead
  // keeps 3 and the next byte 0x27, and 3 x 64 + 39 gives 0xE7, the letter ç. A sequence cut off
  // by the end of the text counts as invalid.
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    // Only the lead byte is skipped, so the byte that broke the sequence is decoded afresh and a
    // good character after a bad byte is not lost.
    if ((c & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += static_cast<size_t>(len);
  return cp;
}

// Two bytes are enough because schema_text has already turned what lies beyond U+00FF into blanks.
// A caller with wider characters would need the longer forms.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else {  // the kept range ends at U+00FF
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A free text as the schema's text type carries it: every control character
// and every character beyond U+00FF a blank, blanks trimmed, at most `max`
// characters; shorter than `min` gives the default.
std::string schema_text(std::string_view text, size_t max, size_t min, std::string_view dflt) {
  // The text is decoded to code points so that `max` and `min` count characters and not bytes:
  // "ção" is three characters in five bytes, and a cut can never split one.
  std::vector<char32_t> cps;
  cps.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = next_code_point(text, i);
    // The U+FFFD of an invalid byte is beyond U+00FF, so it becomes a blank too. Blanks inside the
    // text are kept one for one, not merged.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp > 0xFF) cp = U' ';
    cps.push_back(cp);
  }
  size_t a = 0, b = cps.size();
  while (a < b && cps[a] == U' ') ++a;
  while (b > a && cps[b - 1] == U' ') --b;
  // The ends are trimmed again after the cut because it may fall just after a word: "ABC DEF" held
  // to 4 leaves "ABC " and must give "ABC".
  if (b - a > max) {
    b = a + max;
    while (b > a && cps[b - 1] == U' ') --b;
  }
  // A minimum of 0 works as 1, so a text with nothing left gives the default. The default is
  // returned as it stands, neither cleaned nor cut.
  if (b - a < std::max<size_t>(min, 1)) return std::string(dflt);
  std::string out;
  out.reserve(b - a);
  for (size_t k = a; k < b; ++k) append_utf8(out, cps[k]);
  return out;
}

std::string upper(std::string_view s) { return common::ascii_upper(s); }

// Halves go away from zero. Where shares must add up exactly, the code moves to whole cents with
// to_cents and adds integers, because sums of doubles drift.
double round_cents(double v) { return std::round(v * 100.0) / 100.0; }
int64_t to_cents(double v) { return std::llround(v * 100.0); }

// Fixed decimals, "." as the point; never "-0.00".
std::string dec(double v, int places) {
  if (!std::isfinite(v)) v = 0;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%.*f", places, v);
  std::string s(buf, n > 0 ? static_cast<size_t>(n) : 0);
  // A small negative such as -0.001 prints as "-0.00"; with nothing but "-", "0" and "." in the
  // text the sign is dropped. "-0.01" holds a 1 and keeps its sign.
  if (!s.empty() && s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
  return s;
}
// The sign is written apart because the division loses it for small amounts: -5 / 100 is 0, yet
// the text must be "-0.05". 12345 gives "123.45".
std::string cents_text(int64_t cents) {
  return fmt::format("{}{}.{:02}", cents < 0 ? "-" : "", std::llabs(cents) / 100, std::llabs(cents) % 100);
}

// The value goes out as given, so it must already be valid XML text: digits, fixed decimals, known
// codes. Free text goes through text_tag, which escapes it.
void tag(std::string& out, std::string_view name, std::string_view escaped_value) {
  out += '<';
  out += name;
  out += '>';
  out += escaped_value;
  out += "</";
  out += name;
  out += '>';
}
void text_tag(std::string& out, std::string_view name, std::string_view value) { tag(out, name, xml_escape(value)); }

// "EX" (abroad) is left out on purpose of this list of states; the places that accept it test for
// it separately.
constexpr std::array<std::string_view, 27> kUfs = {"AC", "AL", "AM", "AP", "BA", "CE", "DF", "ES", "GO",
                                                   "MA", "MG", "MS", "MT", "PA", "PB", "PE", "PI", "PR",
                                                   "RJ", "RN", "RO", "RR", "RS", "SC", "SE", "SP", "TO"};
bool known_uf(std::string_view uf) { return std::find(kUfs.begin(), kUfs.end(), uf) != kUfs.end(); }

// ---------------------------------------------------------------- clock and code

struct EmissionClock {
  // dh_emi is local time with its offset, as 2026-03-05T14:07:09-03:00, and aamm is the "2603"
  // that goes into the access key. Both and the day come from a single clock reading, so they
  // cannot disagree around midnight or at the turn of a month.
  std::string dh_emi;
  std::string aamm;
  int day = 1;
};

EmissionClock read_clock() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[40], offset[8], aamm[8];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  std::strftime(offset, sizeof offset, "%z", &local);
  std::strftime(aamm, sizeof aamm, "%y%m", &local);
  std::string z(offset);
  // strftime writes the offset as -0300, while the schema's date-time wants -03:00. An offset of
  // another length is left alone.
  if (z.size() == 5) z.insert(3, ":");
  return {std::string(stamp) + z, aamm, local.tm_mday};
}

// 10000000..99999998 from the kernel's random source, never the number itself.
uint32_t random_cnf(uint32_t numero) {
  for (;;) {
    uint64_t r = 0;
    size_t got = 0;
    auto* p = reinterpret_cast<unsigned char*>(&r);
    // getrandom may give fewer bytes than asked or fail when a signal interrupts it. The loop goes
    // on until all eight bytes are there, so the modulo below never works on a half-filled value.
    while (got < sizeof r) {
      ssize_t n = getrandom(p + got, sizeof r - got, 0);
      if (n > 0) got += static_cast<size_t>(n);
    }
    const auto cnf = static_cast<uint32_t>(10'000'000 + r % 89'999'999);
    if (cnf != numero) return cnf;
  }
}

// ---------------------------------------------------------------- items

struct ItemAmounts {
  // The amounts of one item, and in build_nfe_xml also the running totals. `vbc` is the item's
  // taxable base before any reduction, while `icms_vbc` is the base its ICMS group declares. They
  // start at 0, so a group that declares no ICMS adds nothing to the totals.
  double vprod = 0, vdesc = 0, vfrete = 0, voutro = 0, vbc = 0;
  double icms_vbc = 0, vicms = 0, vbcst = 0, vst = 0, vipi = 0, vpis = 0, vcofins = 0, vfcp_uf_dest = 0,
         vicms_uf_dest = 0;
};

struct DocContext {
  // What an item needs to know of its document. build_nfe_xml fills it once before the first item,
  // and write_item only reads it.
  bool nfce = false;
  bool homologacao = true;
  bool simples = true;
  int64_t tp_nf = 1;
  int64_t fin_nfe = 1;
  int64_t id_dest = 1;
  NatureCfops nature;
};

// The quantity and the price as the document writes them (4 and 10
// decimals), so that qCom times vUnCom is what vProd was computed from.
double item_quantity(const json& item) {
  // A missing quantity is 1, and zero or less becomes 0.0001, the smallest quantity that four
  // decimals can show. 2.34567 becomes 2.3457.
  const double q = arg_f64_or_xml(item, "quantidade", 1);
  return q > 0.0001 ? std::round(q * 1e4) / 1e4 : 0.0001;
}
double item_price(const json& item) {
  // "valorUnitario" wins over "preco" whenever it is present, even at 0. A negative price becomes
  // 0.
  const double p = has_key(item, "valorUnitario") ? arg_f64_or_xml(item, "valorUnitario", 0)
                                                  : arg_f64_or_xml(item, "preco", 0);
  return p > 0 && std::isfinite(p) ? std::round(p * 1e10) / 1e10 : 0;
}
// A unit price with up to 10 decimals, at least 4: 0,12345 stays 0.12345
// instead of becoming 0.1235, which times 1000 would not give its vProd.
std::string unit_price_text(double price) {
  std::string s = dec(price, 10);
  // Trailing zeros go while more than four decimals remain: "19.9900000000" ends as "19.9900" and
  // "0.1234500000" as "0.12345".
  const size_t point = s.find('.');
  while (s.size() > point + 5 && s.back() == '0') s.pop_back();
  return s;
}

// A price of whole cents is multiplied in cents, as the sale computes its
// line total: 0,5 kg at 19,99 is 10,00 on the receipt and here.
double item_vprod(const json& item) {
  const double price = item_price(item), qty = item_quantity(item);
  // 19.99 x 100 may come out a hair off 1999 in binary, hence the tolerance and the rounding
  // before the product: 1999 x 0.5 = 999.5, rounded to 1000 cents. A price such as 0.12345 has no
  // whole cents and takes the other way: x 1000 = 123.45.
  const double in_cents = price * 100.0;
  if (std::fabs(in_cents - std::round(in_cents)) < 1e-7) return static_cast<double>(std::llround(std::round(in_cents) * qty)) / 100.0;
  return round_cents(price * qty);
}

// The fiscal GTIN typed for the product; without one, the product's bar
// code when it is a GTIN with a valid check digit (an internal code is not).
std::string item_gtin(const json& item) {
  // The first of the two keys with a text decides. If that text is not a valid GTIN the answer is
  // "SEM GTIN" at once, and neither the other key nor the bar code is tried.
  for (std::string_view key : {"gtinEan", "gtin"}) {
    const auto t = text_of(item, key);
    if (t.empty()) continue;
    return validate_gtin(t).value_or("SEM GTIN");
  }
  return validate_gtin(text_of(item, "codigoBarras")).value_or("SEM GTIN");
}

std::string date_or(const json& object, std::string_view key, std::string_view dflt) {
  if (!has_key(object, key) || !object.at(std::string(key)).is_string()) return std::string(dflt);
  // A day with a time after it (a date-time the screens or an export keep)
  // is that day.
  std::string s = object.at(std::string(key)).get<std::string>();
  if (s.size() > 10 && s[10] == 'T') s.resize(10);
  // The parts are compared as text, which orders like numbers because each has a fixed width.
  // Years begin with 19 or 20, months run 01 to 12 and days 01 to 31, each part judged alone.
  const bool ok = s.size() == 10 && s[4] == '-' && s[7] == '-' &&
                  std::all_of(s.begin(), s.end(), [](char c) { return c == '-' || (c >= '0' && c <= '9'); }) &&
                  s.compare(0, 2, "19") >= 0 && s.compare(0, 2, "20") <= 0 && s.compare(5, 2, "01") >= 0 &&
                  s.compare(5, 2, "12") <= 0 && s.compare(8, 2, "01") >= 0 && s.compare(8, 2, "31") <= 0;
  return ok ? s : std::string(dflt);
}

void write_di(std::string& out, const json& di) {
  const std::string ndi = schema_text(text_of(di, "numero"), 15, 1, "");
  // A declaration without a number is left out whole. With one, every other field has a fallback,
  // so the element is complete; the clearance date falls back to the registration date.
  if (ndi.empty()) return;
  const std::string ddi = date_or(di, "dataRegistro", "2026-01-01");
  // "rj" or "RJ " is Rio de Janeiro, not the fallback state.
  std::string uf = has_key(di, "ufDesembaraco") && di["ufDesembaraco"].is_string()
                       ? std::string(common::trim_unicode_ws(di["ufDesembaraco"].get_ref<const std::string&>()))
                       : "SP";
  for (char& c : uf)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (!known_uf(uf) && uf != "EX") uf = "SP";
  int64_t via = 1;
  if (has_key(di, "viaTransporte") && di["viaTransporte"].is_number_integer()) {
    const auto& v = di["viaTransporte"];
    // Parsed JSON holds non-negative integers as unsigned, so a huge value is turned into 1 before
    // the cast; cast first, it could come out negative.
    via = v.is_number_unsigned() ? (v.get<uint64_t>() <= 12 ? static_cast<int64_t>(v.get<uint64_t>()) : 1) : v.get<int64_t>();
  }
  if (via < 1 || via > 12) via = 1;
  out += "<DI>";
  text_tag(out, "nDI", ndi);
  text_tag(out, "dDI", ddi);
  text_tag(out, "xLocDesemb", schema_text(text_of(di, "localDesembaraco"), 60, 1, "SANTOS"));
  text_tag(out, "UFDesemb", uf);
  text_tag(out, "dDesemb", date_or(di, "dataDesembaraco", ddi));
  tag(out, "tpViaTransp", std::to_string(via));
  tag(out, "tpIntermedio", "1");
  text_tag(out, "cExportador", schema_text(text_of(di, "codigoExportador"), 60, 1, "EXP001"));
  out += "<adi><nAdicao>1</nAdicao><nSeqAdic>1</nSeqAdic><cFabricante>FAB001</cFabricante></adi></DI>";
}

// ---------------------------------------------------------------- ICMS groups

// The ICMS rate as the writer has always read it; the rates of the other
// parts as the refusal reads them, so a rate it accepted is the one written.
double rate_0_100(const json& item, std::string_view key, double dflt) {
  const double v = key == "aliquotaIcms" ? arg_f64_or_xml(item, key, dflt) : item_given_rate(item, key).value_or(dflt);
  return std::clamp(v, 0.0, 100.0);
}

// The tax-substitution part (modBCST 4, by the added-value margin) of one
// item: base = (item base + IPI) raised by the MVA and lowered by the ST base
// reduction; ST = base x ST rate - the ICMS of the operation itself.
std::string st_part(const json& item, double own_icms, ItemAmounts& a) {
  // Needs a.vbc and a.vipi already set, and fills a.vbcst and a.vst. With a base of 100, IPI of
  // 10, an MVA of 40, no reduction and a rate of 18, the ST base is 110 x 1.4 = 154.00 and the tax
  // 27.72; less an own ICMS of 18.00, vICMSST is 9.72.
  const double mva = std::clamp(item_given_rate(item, "mvaSt").value_or(0), 0.0, 999.0);
  const double red = rate_0_100(item, "reducaoBcIcmsSt", 0);
  const double pst = rate_0_100(item, "aliquotaIcmsSt", 0);
  a.vbcst = round_cents((a.vbc + a.vipi) * (1.0 + mva / 100.0) * (1.0 - red / 100.0));
  // When the operation's own ICMS is more than the tax on the ST base, the result is held at 0,
  // because a negative amount would lower vNF.
  a.vst = std::max(round_cents(a.vbcst * pst / 100.0 - own_icms), 0.0);
  std::string out = "<modBCST>4</modBCST>";
  // Margin and reduction are written only above 0, while base, rate and tax are always there.
  if (mva > 0) out += "<pMVAST>" + dec(mva, 4) + "</pMVAST>";
  if (red > 0) out += "<pRedBCST>" + dec(red, 4) + "</pRedBCST>";
  out += fmt::format("<vBCST>{}</vBCST><pICMSST>{}</pICMSST><vICMSST>{}</vICMSST>", dec(a.vbcst, 2), dec(pst, 4),
                     dec(a.vst, 2));
  return out;
}

// The operation's own ICMS (modBC 3), its base lowered by `reduction`; the
// amounts go to the document's ICMS totals.
struct OwnIcms {
  // Base, rate and tax of the operation, each already rounded as written, so that the deferral and
  // ST computations start from the amounts the document shows.
  double vbc = 0, picms = 0, vicms = 0;
};
OwnIcms own_icms(const json& item, double reduction, ItemAmounts& a) {
  OwnIcms o;
  // Without a readable rate on the item, 18 is used. A base of 200.00 with a reduction of 25
  // becomes 150.00, and 18% of it is 27.00. `a` is only read here: the amounts reach the totals
  // when the caller stores them.
  o.picms = rate_0_100(item, "aliquotaIcms", 18);
  o.vbc = round_cents(a.vbc * (1.0 - reduction / 100.0));
  o.vicms = round_cents(o.picms * o.vbc / 100.0);
  return o;
}

std::string credit_part(const json& item, const ItemAmounts& a) {
  // The credit is taken on the full item base, not on a reduced one: 2.5% of 100.00 is 2.50. It is
  // only declared in the item and enters no document total.
  const double p = rate_0_100(item, "aliquotaCreditoSn", 0);
  return fmt::format("<pCredSN>{}</pCredSN><vCredICMSSN>{}</vCredICMSSN>", dec(p, 4),
                     dec(round_cents(a.vbc * p / 100.0), 2));
}

// The ICMS group of the item's own code, never another's, inside <ICMS>.
void write_icms_group(std::string& out, const json& item, const std::string& orig, const std::string& code,
                      bool simples, ItemAmounts& a) {
  // Origin and code open every group, so even a group with an empty body, such as ICMS60, is
  // complete with these two tags.
  const std::string head = simples ? fmt::format("<orig>{}</orig><CSOSN>{}</CSOSN>", orig, code)
                                   : fmt::format("<orig>{}</orig><CST>{}</CST>", orig, code);
  auto own_tags = [&](const OwnIcms& o, double reduction) {
    // Writing the tags and storing the amounts happen together, so the totals hold exactly what
    // the items declare. A branch that uses own_icms without these helpers must store the amounts
    // itself, as code 51 does.
    a.icms_vbc = o.vbc;
    a.vicms = o.vicms;
    std::string t = "<modBC>3</modBC>";
    if (reduction > 0) t += "<pRedBC>" + dec(reduction, 4) + "</pRedBC>";
    return t + fmt::format("<vBC>{}</vBC><pICMS>{}</pICMS><vICMS>{}</vICMS>", dec(o.vbc, 2), dec(o.picms, 4),
                           dec(o.vicms, 2));
  };
  // The reduction sits after modBC in ICMS20/70 and after vBC in ICMS90/SN900.
  auto own_tags_late_reduction = [&](const OwnIcms& o, double reduction) {
    a.icms_vbc = o.vbc;
    a.vicms = o.vicms;
    std::string t = fmt::format("<modBC>3</modBC><vBC>{}</vBC>", dec(o.vbc, 2));
    if (reduction > 0) t += "<pRedBC>" + dec(reduction, 4) + "</pRedBC>";
    return t + fmt::format("<pICMS>{}</pICMS><vICMS>{}</vICMS>", dec(o.picms, 4), dec(o.vicms, 2));
  };
  std::string group, body;
  if (simples) {
    if (code == "101") {
      group = "ICMSSN101";
      body = credit_part(item, a);
    } else if (icms_code_in(code, {"102", "103", "300", "400"})) {
      // These four codes share one group, and the CSOSN tag in the head tells them apart. The
      // group has no amounts.
      group = "ICMSSN102";
    } else if (code == "201" || code == "202" || code == "203") {
      group = code == "201" ? "ICMSSN201" : "ICMSSN202";
      // The Simples shop's own ICMS is not declared, but it still comes off
      // the substitute's tax.
      const double own = round_cents(a.vbc * rate_0_100(item, "aliquotaIcms", 18) / 100.0);
      // `own` is passed only to be subtracted and never stored in a.vicms, so the document's vICMS
      // stays without it.
      body = st_part(item, own, a);
      if (code == "201") body += credit_part(item, a);
    } else if (code == "500") {
      group = "ICMSSN500";
    } else {  // 900: each part only when the product gives its rates
      group = "ICMSSN900";
      // Without an ICMS rate this stays 0 and the ST part subtracts nothing. ST needs both its
      // margin and its rate on the item; one alone writes no ST part.
      double own_value = 0;
      if (item_given_rate(item, "aliquotaIcms")) {
        const double red = rate_0_100(item, "reducaoBcIcms", 0);
        const OwnIcms o = own_icms(item, red, a);
        own_value = o.vicms;
        body += own_tags_late_reduction(o, red);
      }
      if (item_given_rate(item, "mvaSt") && item_given_rate(item, "aliquotaIcmsSt")) body += st_part(item, own_value, a);
      if (item_given_rate(item, "aliquotaCreditoSn")) body += credit_part(item, a);
    }
  } else if (code == "00") {
    group = "ICMS00";
    body = own_tags(own_icms(item, 0, a), 0);
  } else if (code == "10") {
    group = "ICMS10";
    const OwnIcms o = own_icms(item, 0, a);
    // st_part gets o.vicms by value, and the two calls fill different fields of `a`, so the order
    // in which the compiler evaluates them makes no difference. The order of the text is fixed by
    // the "+".
    body = own_tags(o, 0) + st_part(item, o.vicms, a);
  } else if (code == "20") {
    group = "ICMS20";
    const double red = rate_0_100(item, "reducaoBcIcms", 0);
    body = own_tags(own_icms(item, red, a), red);
  } else if (code == "30") {
    group = "ICMS30";
    // As with the Simples codes 201 to 203, the operation's ICMS is computed only to come off the
    // ST tax; it is neither written nor added to the totals.
    const double own = round_cents(a.vbc * rate_0_100(item, "aliquotaIcms", 18) / 100.0);
    body = st_part(item, own, a);
  } else if (code == "40" || code == "41" || code == "50") {
    // The three codes share the ICMS40 group and differ only in the CST tag.
    group = "ICMS40";
  } else if (code == "51") {
    // Deferral: the operation's ICMS, the deferred share of it, and what is due now.
    group = "ICMS51";
    const double red = rate_0_100(item, "reducaoBcIcms", 0);
    const OwnIcms o = own_icms(item, red, a);
    const double pdif = rate_0_100(item, "diferimentoIcms", 0);
    // With a base of 1000.00 at 18 the operation's ICMS is 180.00. A deferral of 33.33 puts off
    // 59.99, and 120.01 is due now. Subtracting the rounded part, not computing the rest by its
    // own rate, makes the two add up to vICMSOp. Only the 120.01 goes to the totals.
    const double vdif = round_cents(o.vicms * pdif / 100.0);
    a.icms_vbc = o.vbc;
    a.vicms = round_cents(o.vicms - vdif);
    body = "<modBC>3</modBC>";
    if (red > 0) body += "<pRedBC>" + dec(red, 4) + "</pRedBC>";
    body += fmt::format("<vBC>{}</vBC><pICMS>{}</pICMS><vICMSOp>{}</vICMSOp><pDif>{}</pDif><vICMSDif>{}</vICMSDif>"
                        "<vICMS>{}</vICMS>",
                        dec(o.vbc, 2), dec(o.picms, 4), dec(o.vicms, 2), dec(pdif, 4), dec(vdif, 2), dec(a.vicms, 2));
  } else if (code == "60") {
    group = "ICMS60";
  } else if (code == "70") {
    group = "ICMS70";
    const double red = rate_0_100(item, "reducaoBcIcms", 0);
    const OwnIcms o = own_icms(item, red, a);
    body = own_tags(o, red) + st_part(item, o.vicms, a);
  } else {  // 90: each part only when the product gives its rates
    group = "ICMS90";
    // Works as in Simples code 900: with no ICMS rate given, nothing comes off the ST tax.
    double own_value = 0;
    if (item_given_rate(item, "aliquotaIcms")) {
      const double red = rate_0_100(item, "reducaoBcIcms", 0);
      const OwnIcms o = own_icms(item, red, a);
      own_value = o.vicms;
      body += own_tags_late_reduction(o, red);
    }
    if (item_given_rate(item, "mvaSt") && item_given_rate(item, "aliquotaIcmsSt")) body += st_part(item, own_value, a);
  }
  out += "<" + group + ">" + head + body + "</" + group + ">";
}

// One det element; the refusal of a tax situation the item cannot carry.
std::expected<void, std::string> write_item(std::string& out, const json& item, int n, const DocContext& ctx,
                                            double vdesc, double voutro, ItemAmounts& a) {
  const double qty = item_quantity(item), price = item_price(item);
  a.vprod = item_vprod(item);
  a.vdesc = vdesc;
  // A negative freight counts as 0. The base below then joins goods, discount, freight and other
  // charges: 100.00 - 10.00 + 5.00 + 2.00 = 97.00. It must be set before any tax, since every rate
  // in this function is applied to it.
  a.vfrete = round_cents(std::max(arg_f64_or_xml(item, "frete", 0), 0.0));
  a.voutro = voutro;
  // Other charges belong to the ICMS base as the freight does.
  a.vbc = std::max(a.vprod - a.vdesc + a.vfrete + a.voutro, 0.0);
  int64_t origem = std::clamp<int64_t>(arg_i64_or_xml(item, "origem", 0), 0, 8);

  const std::string csosn = item_csosn(item);
  const std::string cst = item_cst_icms(item);
  // The refusal comes before the first append to `out`, so a refused item leaves no half-written
  // det behind.
  if (auto refusal = icms_item_refusal(item, n, ctx.simples)) return std::unexpected(std::move(*refusal));

  std::string cfop_asked(text_of(item, "cfop"));
  // The item's own "cfop" comes first; without it, the product's code for another state when
  // id_dest is 2, and the internal one in the other cases. This is only the request: resolve_cfop
  // decides with the model, the direction, the purpose and the ST situation.
  if (cfop_asked.empty()) cfop_asked = text_of(item, ctx.id_dest == 2 ? "cfopExterno" : "cfopInterno");
  const bool st = is_st_tax_code(csosn, cst, ctx.simples);
  const std::string cfop = resolve_cfop(cfop_asked, ctx.nfce ? "65" : "55", ctx.tp_nf, ctx.fin_nfe, ctx.id_dest, st,
                                        ctx.nature);

  std::string codigo(text_of(item, "codigo"));
  // A code that is empty after cleaning becomes the item's position, so cProd is never blank.
  codigo = schema_text(codigo, 60, 1, std::to_string(n));
  std::string xprod;
  // In homologation the first item's description gives way to the fixed notice. The later items
  // keep their own.
  if (ctx.homologacao && n == 1) {
    xprod = "NOTA FISCAL EMITIDA EM AMBIENTE DE HOMOLOGACAO - SEM VALOR FISCAL";
  } else {
    auto d = text_of(item, "descricao");
    if (d.empty()) d = text_of(item, "nome");
    xprod = schema_text(d, 120, 1, "PRODUTO");
  }
  std::string ncm = digits_only(text_of(item, "ncm"));
  // Anything but eight digits is replaced by zeros, so the tag always has its full width. The
  // CEST, being optional, is left out when it does not have seven digits.
  if (ncm.size() != 8) ncm = "00000000";
  const std::string cest = digits_only(text_of(item, "cest"));
  const std::string ucom = schema_text(text_of(item, "unidade"), 6, 1, "UN");
  const std::string utrib = schema_text(text_of(item, "unidadeTributavel"), 6, 1, ucom);
  const std::string gtin = item_gtin(item);

  out += fmt::format("<det nItem=\"{}\"><prod>", n);
  text_tag(out, "cProd", codigo);
  text_tag(out, "cEAN", gtin);
  text_tag(out, "xProd", xprod);
  tag(out, "NCM", ncm);
  if (cest.size() == 7 && cest != "0000000") tag(out, "CEST", cest);
  tag(out, "CFOP", cfop);
  text_tag(out, "uCom", ucom);
  tag(out, "qCom", dec(qty, 4));
  tag(out, "vUnCom", unit_price_text(price));
  tag(out, "vProd", dec(a.vprod, 2));
  text_tag(out, "cEANTrib", gtin);
  text_tag(out, "uTrib", utrib);
  // The taxable quantity and price repeat the commercial ones even when uTrib differs from uCom:
  // no conversion between units takes place here, and both pairs multiply to the same vProd.
  tag(out, "qTrib", dec(qty, 4));
  tag(out, "vUnTrib", unit_price_text(price));
  // These three are optional, so a zero amount has no tag. The totals group, in contrast, writes
  // them always.
  if (a.vfrete > 0) tag(out, "vFrete", dec(a.vfrete, 2));
  if (a.vdesc > 0) tag(out, "vDesc", dec(a.vdesc, 2));
  if (a.voutro > 0) tag(out, "vOutro", dec(a.voutro, 2));
  tag(out, "indTot", "1");
  if (has_key(item, "di") && item["di"].is_object()) write_di(out, item["di"]);
  out += "</prod><imposto><ICMS>";

  // The IPI is part of the tax-substitution base, so it comes first.
  const double pipi = ctx.nfce ? 0.0 : std::clamp(arg_f64_or_xml(item, "aliquotaIpi", 0), 0.0, 100.0);
  // The amount is computed here because st_part reads a.vipi, but its XML is written only after
  // the ICMS group, where the schema places it. An NFC-e has a rate of 0 and so no IPI at all.
  if (pipi > 0) a.vipi = round_cents(pipi * a.vbc / 100.0);
  write_icms_group(out, item, std::to_string(origem), ctx.simples ? csosn : cst, ctx.simples, a);
  out += "</ICMS>";
  if (pipi > 0)
    out += fmt::format("<IPI><cEnq>999</cEnq><IPITrib><CST>50</CST><vBC>{}</vBC><pIPI>{}</pIPI><vIPI>{}</vIPI></IPITrib></IPI>",
                       dec(a.vbc, 2), dec(pipi, 4), dec(a.vipi, 2));
  const double ppis = std::clamp(arg_f64_or_xml(item, "aliquotaPis", 0), 0.0, 100.0);
  // A rate above 0 writes the taxed group, such as 1.65% of 97.00 = 1.60. At 0 the group for other
  // operations is written with zero amounts, since the item must still carry a PIS element. COFINS
  // below follows the same pattern.
  if (ppis > 0) {
    a.vpis = round_cents(ppis * a.vbc / 100.0);
    out += fmt::format("<PIS><PISAliq><CST>01</CST><vBC>{}</vBC><pPIS>{}</pPIS><vPIS>{}</vPIS></PISAliq></PIS>",
                       dec(a.vbc, 2), dec(ppis, 4), dec(a.vpis, 2));
  } else {
    out += "<PIS><PISOutr><CST>49</CST><vBC>0.00</vBC><pPIS>0.0000</pPIS><vPIS>0.00</vPIS></PISOutr></PIS>";
  }
  const double pcofins = std::clamp(arg_f64_or_xml(item, "aliquotaCofins", 0), 0.0, 100.0);
  if (pcofins > 0) {
    a.vcofins = round_cents(pcofins * a.vbc / 100.0);
    out += fmt::format(
        "<COFINS><COFINSAliq><CST>01</CST><vBC>{}</vBC><pCOFINS>{}</pCOFINS><vCOFINS>{}</vCOFINS></COFINSAliq></COFINS>",
        dec(a.vbc, 2), dec(pcofins, 4), dec(a.vcofins, 2));
  } else {
    out += "<COFINS><COFINSOutr><CST>49</CST><vBC>0.00</vBC><pCOFINS>0.0000</pCOFINS><vCOFINS>0.00</vCOFINS></COFINSOutr></COFINS>";
  }
  // The share of the destination state is only for an NF-e to another state, and only when the
  // item gives a destination rate above 0.
  if (!ctx.nfce && ctx.id_dest == 2) {
    double puf = arg_f64_or_xml(item, "aliquotaUfDest", 0);
    if (puf > 0) {
      // The schema knows the three interstate rates only, and rates of 0 to 100.
      double pinter = arg_f64_or_xml(item, "aliquotaInterestadual", 12);
      if (pinter != 4 && pinter != 7) pinter = 12;
      const double pfcp = std::clamp(arg_f64_or_xml(item, "aliquotaFcpDest", 0), 0.0, 100.0);
      puf = std::min(puf, 100.0);
      // With a base of 1000.00, a destination rate of 18 and an interstate rate of 12, the
      // difference of 6 gives 60.00, and a poverty-fund rate of 2 gives 20.00. A destination rate
      // below the interstate one gives 0. Neither amount is added to vNF.
      a.vicms_uf_dest = round_cents(std::max(puf - pinter, 0.0) * a.vbc / 100.0);
      a.vfcp_uf_dest = round_cents(pfcp * a.vbc / 100.0);
      out += fmt::format(
          "<ICMSUFDest><vBCUFDest>{0}</vBCUFDest><vBCFCPUFDest>{0}</vBCFCPUFDest><pFCPUFDest>{1}</pFCPUFDest>"
          "<pICMSUFDest>{2}</pICMSUFDest><pICMSInter>{3}</pICMSInter><pICMSInterPart>100.0000</pICMSInterPart>"
          "<vFCPUFDest>{4}</vFCPUFDest><vICMSUFDest>{5}</vICMSUFDest><vICMSUFRemet>0.00</vICMSUFRemet></ICMSUFDest>",
          dec(a.vbc, 2), dec(pfcp, 4), dec(puf, 4), dec(pinter, 2), dec(a.vfcp_uf_dest, 2), dec(a.vicms_uf_dest, 2));
    }
  }
  out += "</imposto></det>";
  return {};
}

// Any item with a discount of its own: the document's is then not spread.
bool has_item_discounts(const json& items) {
  for (const auto& item : items)
    if (arg_f64_or_xml(item, "desconto", 0) > 0) return true;
  return false;
}

// The discount of each item: its own when any item has one, else the
// document's spread by value with the remainder on the last. Rounded shares
// may add up past the discount, or leave more than the last item can take:
// each share is held to what is left of the discount, and what the last item
// cannot take goes to the first items that still have room, so the items
// always carry the whole discount (or the whole value, if it is more).
std::vector<double> item_discounts(const json& items, const std::vector<double>& vprod, double doc_discount) {
  std::vector<double> out(vprod.size(), 0.0);
  // One item with its own discount is enough for the document's discount to be ignored. Each own
  // discount is held between 0 and the item's value, so no line goes negative.
  if (has_item_discounts(items)) {
    for (size_t i = 0; i < vprod.size(); ++i)
      out[i] = round_cents(std::min(vprod[i], std::max(arg_f64_or_xml(items[i], "desconto", 0), 0.0)));
    return out;
  }
  double gross = 0;
  for (double v : vprod) gross += v;
  const double d = std::max(doc_discount, 0.0);
  if (!(gross > 0 && d > 0)) return out;
  const double c = std::min(d, gross);
  const int64_t total = to_cents(c);
  std::vector<int64_t> cents(vprod.size(), 0);
  int64_t given = 0;
  for (size_t i = 0; i < vprod.size(); ++i) {
    // From here on everything is in whole cents. Four items of 1.00 sharing 0.02 would each round
    // 0.005 up to 0.01, which is too much: the third is held to what is left, 0, and the last gets
    // 0 as well, so the sum is 0.02.
    const int64_t share = i + 1 < vprod.size() ? to_cents(vprod[i] / gross * c) : total - given;
    cents[i] = std::max<int64_t>(std::min({share, to_cents(vprod[i]), total - given}), 0);
    given += cents[i];
  }
  // Four items of 1.00 and a last one of 0.01 with a discount of 1.02: the first four get 0.25
  // each, the last should take 0.02 but holds only 0.01. The missing cent goes to the first item,
  // now 0.26. The discount was capped at the gross value, so there is room for it.
  for (size_t i = 0; i < vprod.size() && given < total; ++i) {
    const int64_t more = std::max<int64_t>(std::min(to_cents(vprod[i]) - cents[i], total - given), 0);
    cents[i] += more;
    given += more;
  }
  for (size_t i = 0; i < vprod.size(); ++i) out[i] = static_cast<double>(cents[i]) / 100.0;
  return out;
}

// The document's other charges ("outrasDespesas": a bill's service and
// delivery fees) spread over the items by value, the remainder on the last;
// with no value to weigh by, all on the first. In cents, each share held to
// what is left: shares rounded up must not add up past the charges.
std::vector<double> item_other_charges(const std::vector<double>& vprod, double doc_other) {
  std::vector<double> out(vprod.size(), 0.0);
  const int64_t total = to_cents(std::max(doc_other, 0.0));
  if (vprod.empty() || total <= 0) return out;
  double gross = 0;
  for (double v : vprod) gross += v;
  // With every item at 0 the shares would divide by zero, and the charges must still appear
  // somewhere in the note.
  if (!(gross > 0)) {
    out[0] = static_cast<double>(total) / 100.0;
    return out;
  }
  int64_t given = 0;
  for (size_t i = 0; i < vprod.size(); ++i) {
    // 10.00 over three equal items gives 3.33, 3.33 and 3.34. Unlike a discount, a charge is not
    // limited by the item's value, so no second pass is needed.
    const int64_t share = i + 1 < vprod.size() ? to_cents(vprod[i] / gross * (static_cast<double>(total) / 100.0))
                                               : total - given;
    const int64_t c = std::max<int64_t>(std::min(share, total - given), 0);
    out[i] = static_cast<double>(c) / 100.0;
    given += c;
  }
  return out;
}

// ---------------------------------------------------------------- frame groups

struct PaymentRow {
  // `code` is the tPag and `keys` are the names under which a payload may give that payment.
  // Unused places in the array are empty views, which build_pag skips. A row with more than six
  // names needs a larger array.
  std::string_view code;
  std::array<std::string_view, 6> keys;
};
// The row order is the order of the payments in the document. It also decides which one is
// adjusted: a shortfall is added to the last row paid, and an excess beyond the change is taken
// from the end backwards.
constexpr std::array<PaymentRow, 9> kPaymentTable = {{
    {"01", {"dinheiro", "especie", "cash"}},
    {"02", {"cheque"}},
    {"03", {"credito", "cartaoCredito", "cartao_credito", "credit"}},
    {"04", {"debito", "cartaoDebito", "cartao_debito", "debit"}},
    {"05", {"crediario", "creditoLoja", "credito_loja", "fiado", "aPrazo", "creditoCliente"}},
    {"10", {"valeAlimentacao", "vale_alimentacao"}},
    {"11", {"valeRefeicao", "vale_refeicao"}},
    {"15", {"boleto"}},
    {"17", {"pix"}},
}};

std::string build_pag(const json& payload, int64_t fin_nfe, int64_t vnf_cents) {
  std::string out = "<pag>";
  // Adjustments (3) and returns (4) carry no payment: code 90 with 0.00, whatever the payload
  // says.
  if (fin_nfe == 3 || fin_nfe == 4) return out + build_det_pag("90", 0) + "</pag>";
  std::vector<std::pair<std::string_view, int64_t>> pays;
  if (has_key(payload, "pagamentos") && payload["pagamentos"].is_object()) {
    const json& p = payload["pagamentos"];
    for (const auto& row : kPaymentTable) {
      // Several names of the same row are added together, so "pix" apart, an amount under
      // "credito" and another under "credit" make one payment. Zero and negative amounts are
      // ignored.
      double sum = 0;
      for (auto key : row.keys) {
        if (key.empty() || !p.contains(key)) continue;
        const double v = arg_f64_or_xml(p, key, 0);
        if (v > 0) sum += v;
      }
      if (sum > 0) pays.emplace_back(row.code, to_cents(sum));
    }
  }
  if (!pays.empty()) {
    int64_t total = 0, cash = 0;
    for (const auto& [code, cents] : pays) {
      total += cents;
      if (code == "01") cash = cents;
    }
    // Whichever way this goes, the payments written minus vTroco must equal vNF; the steps below
    // keep that balance.
    int64_t change = total - vnf_cents;
    if (change < 0) {
      // Payments short of the note are completed on the last one: 80.00 paid on a note of 100.00
      // raises it by 20.00.
      pays.back().second += -change;
      change = 0;
    }
    // The sale keeps its on-account row with the plan's surcharge and its
    // cash net of the change, so an excess is first that surcharge: it comes
    // off the on-account row before any of it is taken for change.
    for (auto& [code, cents] : pays)
      if (code == "05" && change > 0) {
        // With a note of 100.00 and 110.00 on account, the 10.00 of surcharge comes off here, the
        // row becomes 100.00 and no change is left.
        const int64_t take = std::min(cents, change);
        cents -= take;
        change -= take;
      }
    // Change comes out of the cash only: what is paid beyond the goods on a
    // card is no change, and is taken off the last payments.
    const int64_t troco = std::min(change, cash);
    // With a note of 100.00, cash of 5.00 and a card of 120.00, the total is 25.00 over. The
    // change is held to the cash, 5.00, and the other 20.00 comes off the card, which becomes
    // 100.00: 105.00 paid less 5.00 of change is the note again.
    int64_t excess = change - troco;
    for (auto it = pays.rbegin(); it != pays.rend() && excess > 0; ++it) {
      const int64_t take = std::min(it->second, excess);
      it->second -= take;
      excess -= take;
    }
    bool any = false;
    for (const auto& [code, cents] : pays)
      if (cents > 0) {
        out += build_det_pag(code, cents);
        any = true;
      }
    // When all payments have been reduced to 0, as on a note worth nothing, one is still written
    // with 0.00 so that the group is not empty.
    if (!any) out += build_det_pag(pays.front().first, 0);
    if (troco > 0) tag(out, "vTroco", cents_text(troco));
    return out + "</pag>";
  }
  // Used when the payload lists no positive payment: the whole note goes on one code. A change of
  // 10.00 on a note of 50.00 is written as vPag 60.00 and vTroco 10.00, which keeps the same
  // balance.
  const int64_t change = std::max<int64_t>(to_cents(arg_f64_or_xml(payload, "troco", 0)), 0);
  std::string code(text_of(payload, "tPag"));
  // The schema takes any two digits as a payment code.
  if (code.size() != 2 || !std::isdigit(static_cast<unsigned char>(code[0])) ||
      !std::isdigit(static_cast<unsigned char>(code[1])))
    code = "01";
  out += build_det_pag(code, vnf_cents + change);
  if (change > 0) tag(out, "vTroco", cents_text(change));
  return out + "</pag>";
}

std::string build_transp(const json& payload, bool nfce) {
  // An NFC-e never declares freight, so its transport data is ignored and the mode is 9, as for a
  // payload with no transport.
  if (nfce || !has_key(payload, "transporte") || !payload["transporte"].is_object())
    return "<transp><modFrete>9</modFrete></transp>";
  const json& t = payload["transporte"];
  int64_t mod = 9;
  // A parsed request holds 0 and above as unsigned: read both kinds.
  if (t.contains("modFrete") && t["modFrete"].is_number_integer())
    mod = t["modFrete"].is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(t["modFrete"].get<uint64_t>(), 9))
                                             : std::clamp<int64_t>(t["modFrete"].get<int64_t>(), 0, 9);
  // Valid modes are 0 to 4 and 9, so 5 to 8 become 9, as do larger values held to 9 above.
  if (mod > 4 && mod != 9) mod = 9;
  std::string out = fmt::format("<transp><modFrete>{}</modFrete>", mod);
  const std::string nome = schema_text(text_of(t, "nome"), 60, 2, "");
  // The carrier group depends on a name of at least two characters. Without one, the carrier's
  // document, registration and town are left out too, while vehicle and volumes are still
  // considered.
  if (!nome.empty()) {
    out += "<transporta>";
    const std::string doc = digits_only(text_of(t, "cnpj"));
    if (doc.size() == 14) tag(out, "CNPJ", doc);
    else if (doc.size() == 11) tag(out, "CPF", doc);
    text_tag(out, "xNome", nome);
    const std::string ie = digits_only(text_of(t, "ie"));
    if (ie.size() >= 2 && ie.size() <= 14) tag(out, "IE", ie);
    const std::string mun = schema_text(text_of(t, "municipio"), 60, 1, "");
    if (!mun.empty()) text_tag(out, "xMun", mun);
    const std::string uf = upper(text_of(t, "uf"));
    if (known_uf(uf) || uf == "EX") tag(out, "UF", uf);
    out += "</transporta>";
  }
  const std::string uf_veic = upper(text_of(t, "ufVeiculo"));
  const std::string placa = upper(text_of(t, "placa"));
  auto is_plate = [](const std::string& p) {
    auto letters = [&](size_t a, size_t b) {
      return std::all_of(p.begin() + a, p.begin() + b, [](char c) { return c >= 'A' && c <= 'Z'; });
    };
    auto digits = [&](size_t a, size_t b) {
      return std::all_of(p.begin() + a, p.begin() + b, [](char c) { return c >= '0' && c <= '9'; });
    };
    // Seven characters may mix letters and digits freely, so ABC1234 and ABC1D23 both pass. Eight
    // must be four letters and then four digits, so "ABC-1234" fails at the hyphen and the vehicle
    // group is left out.
    if (p.size() == 7 && std::all_of(p.begin(), p.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }))
      return true;
    if (p.size() == 6) return letters(0, 2) && digits(2, 6);
    if (p.size() == 8) return letters(0, 4) && digits(4, 8);
    return false;
  };
  if (uf_veic.size() == 2 && placa.size() > 6 && is_plate(placa) && (known_uf(uf_veic) || uf_veic == "EX"))
    out += fmt::format("<veicTransp><placa>{}</placa><UF>{}</UF></veicTransp>", placa, uf_veic);
  if (t.contains("quantidadeVolumes") && t["quantidadeVolumes"].is_number_integer()) {
    const auto& qv = t["quantidadeVolumes"];
    const bool ok = qv.is_number_unsigned() ? qv.get<uint64_t>() >= 1 : qv.get<int64_t>() >= 1;
    // The volume group appears only for a count of at least 1. Weights are read from JSON numbers
    // only, so a weight typed as text counts as 0.000, as does a missing or negative one. The
    // count is held to 15 digits.
    if (ok) {
      auto weight = [&](const char* key) { return t.contains(key) && t[key].is_number() ? t[key].get<double>() : 0.0; };
      const std::string esp = t.contains("especie") && t["especie"].is_string()
                                  ? schema_text(text_of(t, "especie"), 60, 1, "CAIXA")
                                  : std::string("CAIXA");
      const uint64_t q = qv.is_number_unsigned() ? qv.get<uint64_t>() : static_cast<uint64_t>(qv.get<int64_t>());
      out += fmt::format("<vol><qVol>{}</qVol>", std::min<uint64_t>(q, 999'999'999'999'999ULL));
      text_tag(out, "esp", esp);
      out += fmt::format("<pesoL>{}</pesoL><pesoB>{}</pesoB></vol>", dec(std::max(weight("pesoLiquido"), 0.0), 3),
                         dec(std::max(weight("pesoBruto"), 0.0), 3));
    }
  }
  return out + "</transp>";
}

std::string nfce_supl_element(std::string_view qrcode, std::string_view uf, std::string_view ambiente) {
  const auto ends = sefaz_service_url(uf, "65", ambiente);
  // The QR text goes in a CDATA section, so it is stored character for character and not escaped.
  // The consultation address is a plain element and goes through text_tag.
  std::string out = "<infNFeSupl><qrCode><![CDATA[";
  out += qrcode;
  out += "]]></qrCode>";
  text_tag(out, "urlChave", ends.consultaUrl);
  return out + "</infNFeSupl>";
}

}  // namespace

// ---------------------------------------------------------------- access key and QR code

int nfe_check_digit(std::string_view body) {
  // Weights run 2 to 9 from the right and start over. For "123": 3x2 + 2x3 + 1x4 = 16, the
  // remainder by 11 is 5 and the digit is 6. Remainders 0 and 1 give 0, since 11 and 10 are not
  // single digits.
  int sum = 0, weight = 2;
  for (size_t i = body.size(); i-- > 0;) {
    if (body[i] >= '0' && body[i] <= '9') sum += (body[i] - '0') * weight;
    weight = weight == 9 ? 2 : weight + 1;
  }
  const int r = sum % 11;
  return r < 2 ? 0 : 11 - r;
}

std::string nfe_access_key(uint32_t cuf, std::string_view aamm, std::string_view cnpj, std::string_view modelo,
                           uint32_t serie, uint32_t numero, uint32_t tp_emis, uint32_t cnf) {
  // A fixed layout: state 2, year and month 4, CNPJ 14, model 2, series 3, number 9, emission type
  // 1, random code 8, which is 43 digits, and the check digit makes 44. The modulo of each number
  // keeps it within its width. `aamm` and `modelo` are inserted as given and must already have 4
  // and 2 characters.
  std::string digits = digits_only(cnpj);
  if (digits.size() < 14) digits.insert(0, 14 - digits.size(), '0');
  std::string body = fmt::format("{:02}{}{}{}{:03}{:09}{}{:08}", cuf % 100, aamm, digits, modelo, serie % 1000,
                                 numero % 1'000'000'000u, tp_emis % 10, cnf % 100'000'000u);
  body += static_cast<char>('0' + nfe_check_digit(body));
  return body;
}

std::string build_nfce_qrcode(std::string_view uf, std::string_view ambiente, std::string_view chave,
                              std::string_view csc_id, std::string_view csc, bool offline, int dia, double vnf,
                              std::string_view digest) {
  const std::string tp_amb = is_production_env(ambiente) ? "1" : "2";
  const auto ends = sefaz_service_url(uf, "65", ambiente);
  std::string id_digits = digits_only(csc_id);
  std::string cid_token = "1";
  if (!id_digits.empty()) {
    const auto nz = id_digits.find_first_not_of('0');
    // Leading zeros go: "000001" becomes "1", and zeros alone become "0". An id with no digits, or
    // above the 32-bit range, falls back to "1". The length is tested first because stoull throws
    // on a number too large for it.
    const std::string trimmed = nz == std::string::npos ? "0" : id_digits.substr(nz);
    if (trimmed.size() <= 10 && std::stoull(trimmed) <= 4'294'967'295ULL) cid_token = trimmed;
  }
  std::string params;
  // Online, the key, layout 2, environment and CSC id are enough. Offline, the day, the total and
  // the digest are added before the id, so dia, vnf and digest matter only in that case.
  if (!offline) {
    params = fmt::format("{}|2|{}|{}", chave, tp_amb, cid_token);
  } else {
    const int day = std::clamp(dia, 1, 31);
    std::string hex;
    hex.reserve(digest.size() * 2);
    // Each byte of the digest as passed becomes two lower-case hex digits, so the text "A" gives
    // 41. Pass the digest in the form the QR code expects, not already in hex.
    for (unsigned char c : digest) hex += fmt::format("{:02x}", c);
    params = fmt::format("{}|2|{}|{:02}|{}|{}|{}", chave, tp_amb, day, dec(vnf, 2), hex, cid_token);
  }
  // The CSC goes only into the hashed text and never into the address. It is trimmed because a
  // stray blank would change the whole hash. SHA-1 gives 20 bytes, written as 40 upper-case hex
  // digits.
  const std::string hashed = params + std::string(common::trim_unicode_ws(csc));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(hashed.data(), hashed.size(), md, &n, EVP_sha1(), nullptr);
  std::string hash;
  for (unsigned int i = 0; i < n; ++i) hash += fmt::format("{:02X}", md[i]);
  return fmt::format("{}?p={}|{}", ends.qrcodeUrl, params, hash);
}

NfceSupl append_nfce_supl(std::string_view signed_xml, std::string_view uf, std::string_view ambiente,
                          std::string_view chave, std::string_view csc_id, std::string_view csc, int dia, double vnf,
                          std::string_view digest) {
  NfceSupl r;
  r.qrcode = build_nfce_qrcode(uf, ambiente, chave, csc_id, csc, true, dia, vnf, digest);
  // The existing supplement is replaced, not added to. It lies outside infNFe, the part the NF-e
  // signature covers, so the swap leaves the signature valid. If the element is not found, the XML
  // comes back unchanged while `qrcode` is still filled.
  const auto a = signed_xml.find("<infNFeSupl>");
  const auto b = a == std::string_view::npos ? a : signed_xml.find("</infNFeSupl>", a);
  if (b == std::string_view::npos) {
    r.xml = std::string(signed_xml);
    return r;
  }
  r.xml.reserve(signed_xml.size() + 64);
  r.xml.append(signed_xml.substr(0, a));
  r.xml += nfce_supl_element(r.qrcode, uf, ambiente);
  r.xml.append(signed_xml.substr(b + std::string_view("</infNFeSupl>").size()));
  return r;
}

// ---------------------------------------------------------------- readers and small writers

double arg_f64_or_xml(const json& object, std::string_view key, double dflt) {
  if (!object.is_object()) return dflt;
  auto it = object.find(key);
  if (it == object.end()) return dflt;
  if (it->is_number()) return it->get<double>();
  if (!it->is_string()) return dflt;
  std::string s = it->get<std::string>();
  // A decimal comma is accepted: "12,50" is 12.5. With a thousands point, "1.234,50" becomes
  // "1.234.50", the parse stops at the second point and the default is returned, since a partly
  // read text never counts. Blanks around the number are not trimmed and give the default too.
  std::replace(s.begin(), s.end(), ',', '.');
  double v = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v);
  // "inf" and "nan" read as numbers too, and no amount is either.
  if (ec != std::errc() || p != end || s.empty() || !std::isfinite(v)) return dflt;
  return v;
}

int64_t arg_i64_or_xml(const json& object, std::string_view key, int64_t dflt) {
  if (!object.is_object()) return dflt;
  auto it = object.find(key);
  if (it == object.end()) return dflt;
  if (it->is_number_unsigned()) {
    const auto u = it->get<uint64_t>();
    // A value beyond the signed range gives the default instead of wrapping to a negative. A JSON
    // number with a fraction part, even 3.0, is no integer and gives the default as well.
    return u <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(u) : dflt;
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  if (!it->is_string()) return dflt;
  std::string_view s = common::trim_unicode_ws(it->get_ref<const std::string&>());
  // from_chars knows no leading "+", so it is removed here. "+-5" keeps its plus and is refused,
  // where removing it would have read -5.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  if (s.empty()) return dflt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return dflt;
  return v;
}

std::string xml_opt_tag(std::string_view name, std::string_view text) {
  // Blank text gives no element at all, so callers can append the result without a test.
  const auto t = common::trim_unicode_ws(text);
  if (t.empty()) return {};
  std::string out;
  text_tag(out, name, t);
  return out;
}

std::string build_det_pag(std::string_view tpag, int64_t cents) {
  std::string out = "<detPag>";
  text_tag(out, "tPag", tpag);
  // Code 99 says nothing of the means by itself, so it needs a description. Credit, debit and Pix
  // carry the card group.
  if (tpag == "99") out += "<xPag>Outros meios de pagamento</xPag>";
  tag(out, "vPag", cents_text(cents));
  if (tpag == "03" || tpag == "04" || tpag == "17") out += "<card><tpIntegra>2</tpIntegra></card>";
  return out + "</detPag>";
}

// ---------------------------------------------------------------- the document

std::vector<NfeItemShare> nfe_item_shares(const json& payload) {
  // The item list is chosen just as in build_nfe_xml, "itens" first and then the sale's. The two
  // must stay alike, because that function looks up the shares by item position.
  const json* items = nullptr;
  if (has_key(payload, "itens")) items = &payload["itens"];
  else if (has_key(payload, "venda") && payload["venda"].is_object() && payload["venda"].contains("itens"))
    items = &payload["venda"]["itens"];
  if (!items || !items->is_array()) return {};
  static const json kEmpty = json::object();
  std::vector<double> vprods;
  vprods.reserve(items->size());
  // An element that is not an object counts as an empty item, with quantity 1 and price 0, and is
  // not dropped: the result keeps one entry per element.
  for (const auto& item : *items) vprods.push_back(item_vprod(item.is_object() ? item : kEmpty));
  const double doc_discount = arg_f64_or_xml(payload, "desconto", 0);
  const std::vector<double> discounts = item_discounts(*items, vprods, doc_discount);
  // A bill's discount may pass its goods (it is held to goods and fees
  // together): what the items cannot carry comes off the fees, so the note
  // declares what was paid.
  double doc_other = arg_f64_or_xml(payload, "outrasDespesas", 0);
  if (doc_discount > 0 && doc_other > 0 && !has_item_discounts(*items)) {
    // Goods of 50.00, fees of 10.00 and a discount of 55.00: the items carry 50.00, the remaining
    // 5.00 lowers the fees to 5.00, and the note is worth 5.00. When the fees cannot hold the rest
    // either, they stop at 0.
    int64_t carried = 0;
    for (double d : discounts) carried += to_cents(d);
    const int64_t leftover = std::max<int64_t>(to_cents(doc_discount) - carried, 0);
    doc_other = static_cast<double>(std::max<int64_t>(to_cents(doc_other) - leftover, 0)) / 100.0;
  }
  const std::vector<double> others = item_other_charges(vprods, doc_other);
  std::vector<NfeItemShare> out(vprods.size());
  for (size_t i = 0; i < vprods.size(); ++i) {
    const json& item = (*items)[i].is_object() ? (*items)[i] : kEmpty;
    out[i] = {vprods[i], discounts[i], round_cents(std::max(arg_f64_or_xml(item, "frete", 0), 0.0)), others[i]};
  }
  return out;
}

std::expected<NfeXmlResult, std::string> build_nfe_xml(const json& company, const json& payload,
                                                       std::string_view modelo, uint32_t serie, uint32_t numero,
                                                       const RtcDocumentTotals& rtc, bool contingencia) {
  // All checks on company, item list and address come before the key is made, so these refusals
  // cost no random number and build no text.
  const std::string cnpj = digits_only(text_of(company, "cnpj"));
  if (cnpj.size() != 14) return std::unexpected("CNPJ da empresa emitente inválido (deve conter 14 dígitos).");
  const json* items = nullptr;
  if (has_key(payload, "itens")) items = &payload["itens"];
  else if (has_key(payload, "venda") && payload["venda"].is_object() && payload["venda"].contains("itens"))
    items = &payload["venda"]["itens"];
  if (!items || !items->is_array()) return std::unexpected("Nenhum item informado para geração do XML fiscal.");
  if (items->empty()) return std::unexpected("A lista de itens fiscais não pode estar vazia.");
  auto address = emitter_address(company);
  if (!address) return std::unexpected(std::move(address.error()));

  const bool nfce = modelo == "65";
  const std::string mod = nfce ? "65" : "55";
  std::string uf = upper(text_of(company, "uf"));
  if (uf.size() != 2) uf = "SP";
  std::string ambiente(text_of(company, "ambiente"));
  // A company with no environment set emits in homologation; production has to be stated.
  if (ambiente.empty()) ambiente = "HOMOLOGACAO";
  const uint32_t cuf = uf_ibge_code(uf);
  const std::string tp_amb = is_production_env(ambiente) ? "1" : "2";
  const bool homolog = tp_amb == "2";

  const EmissionClock clock = read_clock();
  // This code goes into the access key and again into cNF, just as the key's last digit is
  // repeated in cDV. Draw it once and use the same value in both, or the key no longer matches the
  // document.
  const uint32_t cnf = random_cnf(numero);
  const uint32_t tp_emis = contingencia ? 9 : 1;
  NfeXmlResult r;
  r.chave = nfe_access_key(cuf, clock.aamm, cnpj, mod, serie, numero, tp_emis, cnf);
  r.dh_emi = clock.dh_emi;
  r.numero = numero;
  r.serie = serie;
  r.dia_emissao = clock.day;

  // Purposes outside 1 to 4 are held to the nearest end, so 0 becomes 1 and 9 becomes 4. The
  // purpose later selects the CFOP, the default nature text and whether payments are written.
  int64_t fin_nfe = std::clamp<int64_t>(arg_i64_or_xml(payload, "finNfe", 1), 1, 4);
  const int64_t tp_nf = arg_i64_or_xml(payload, "tpNf", 1) > 0 ? 1 : 0;
  std::string nat_op = schema_text(text_of(payload, "natOp"), 60, 1, "");
  if (nat_op.empty())
    nat_op = fin_nfe == 2 ? "NF-E COMPLEMENTAR" : fin_nfe == 3 ? "NF-E DE AJUSTE" : fin_nfe == 4 ? "DEVOLUCAO DE MERCADORIA"
             : tp_nf == 0 ? "ENTRADA DE MERCADORIA" : "VENDA DE MERCADORIA";

  static const json kNull;
  // "destinatario" is preferred to "cliente". With neither, `dest` refers to a static null on
  // which text_of gives empty texts, so the reads below need no test and the reference stays
  // valid.
  const json& dest = has_key(payload, "destinatario") ? payload["destinatario"]
                     : has_key(payload, "cliente")    ? payload["cliente"]
                                                      : kNull;
  const bool exportacao = has_key(payload, "exportacao") && payload["exportacao"].is_object();
  std::string dest_uf = upper(text_of(dest, "uf"));
  // A state the schema does not know counts as none.
  if (dest_uf.size() == 2 && dest_uf != "EX" && !known_uf(dest_uf)) dest_uf.clear();
  bool foreign = false;
  int64_t id_dest = 1;
  // id_dest is 1 within the state, 2 for another state and 3 abroad. An NFC-e is always 1. An
  // export counts as foreign whatever state the recipient has, and "EX" as a state means the same
  // without an export group.
  if (exportacao) {
    foreign = true;
    id_dest = nfce ? 1 : 3;
  } else if (dest_uf.size() == 2) {
    foreign = dest_uf == "EX";
    id_dest = nfce ? 1 : foreign ? 3 : dest_uf == uf ? 1 : 2;
  } else {
    id_dest = nfce || dest_uf.empty() ? 1 : 2;
  }

  const std::string& cmun = address->codigo_municipio;

  int64_t ind_final = 1, ind_pres = 1;
  // An NFC-e keeps 1 in both: a final consumer, present. For an NF-e the values 6 to 8 of indPres
  // become 9, so that only 0 to 5 and 9 are written.
  if (!nfce) {
    ind_final = arg_i64_or_xml(payload, "indFinal", 1) > 0 ? 1 : 0;
    ind_pres = std::clamp<int64_t>(arg_i64_or_xml(payload, "indPres", 1), 0, 9);
    if (ind_pres > 5) ind_pres = 9;
  }

  std::vector<std::string> refs;
  // Once the array is present the single key is not read, even if the array yields nothing.
  // Entries without exactly 44 digits are dropped without an error.
  if (has_key(payload, "chavesReferenciadas") && payload["chavesReferenciadas"].is_array()) {
    for (const auto& k : payload["chavesReferenciadas"])
      if (k.is_string()) {
        std::string d = digits_only(k.get_ref<const std::string&>());
        if (d.size() == 44) refs.push_back(std::move(d));
      }
  } else {
    const std::string one = digits_only(text_of(payload, "chaveReferenciada"));
    if (one.size() == 44) refs.push_back(one);
  }

  const std::string crt = nfe_crt(company);

  std::string x;
  x.reserve(4096 + items->size() * 1200);
  x += fmt::format("<NFe xmlns=\"{}\"><infNFe versao=\"4.00\" Id=\"NFe{}\"><ide>", kNfeNamespace, r.chave);
  x += fmt::format("<cUF>{:02}</cUF><cNF>{:08}</cNF>", cuf % 100, cnf);
  text_tag(x, "natOp", nat_op);
  x += fmt::format(
      "<mod>{}</mod><serie>{}</serie><nNF>{}</nNF><dhEmi>{}</dhEmi><tpNF>{}</tpNF><idDest>{}</idDest>"
      "<cMunFG>{}</cMunFG><tpImp>{}</tpImp><tpEmis>{}</tpEmis><cDV>{}</cDV><tpAmb>{}</tpAmb><finNFe>{}</finNFe>"
      "<indFinal>{}</indFinal><indPres>{}</indPres><procEmi>0</procEmi><verProc>{}</verProc>",
      mod, serie, numero, r.dh_emi, tp_nf, id_dest, cmun, nfce ? "4" : "1", tp_emis, r.chave.back(), tp_amb, fin_nfe,
      ind_final, ind_pres, kVerProc);
  // Contingency shows in three places that must agree: type 9 inside the key, tpEmis, and these
  // two tags. The start of the contingency is given as the moment of emission.
  if (contingencia)
    x += fmt::format("<dhCont>{}</dhCont><xJust>Contingencia offline por indisponibilidade temporaria de comunicacao "
                     "com a SEFAZ</xJust>",
                     r.dh_emi);
  for (const auto& k : refs) x += "<NFref><refNFe>" + k + "</refNFe></NFref>";
  x += "</ide><emit>";

  tag(x, "CNPJ", cnpj);
  text_tag(x, "xNome", schema_text(text_of(company, "razaoSocial"), 60, 2, "EMPRESA EMITENTE"));
  const std::string fant = schema_text(text_of(company, "nomeFantasia"), 60, 1, "");
  if (!fant.empty()) text_tag(x, "xFant", fant);
  x += "<enderEmit>";
  text_tag(x, "xLgr", schema_text(address->logradouro, 60, 2, ""));
  text_tag(x, "nro", schema_text(address->numero, 60, 1, ""));
  if (const auto cpl = schema_text(address->complemento, 60, 1, ""); !cpl.empty()) text_tag(x, "xCpl", cpl);
  text_tag(x, "xBairro", schema_text(address->bairro, 60, 2, ""));
  tag(x, "cMun", cmun);
  text_tag(x, "xMun", schema_text(address->municipio, 60, 2, ""));
  tag(x, "UF", known_uf(uf) ? uf : "SP");
  tag(x, "CEP", address->cep);
  x += "<cPais>1058</cPais><xPais>BRASIL</xPais>";
  if (address->telefone.size() >= 6 && address->telefone.size() <= 14) tag(x, "fone", address->telefone);
  x += "</enderEmit>";
  std::string ie = digits_only(text_of(company, "inscricaoEstadual"));
  // A registration that does not have 2 to 14 digits, including a missing one, is written as
  // ISENTO.
  tag(x, "IE", ie.size() >= 2 && ie.size() <= 14 ? ie : "ISENTO");
  tag(x, "CRT", crt);
  x += "</emit>";

  // dest
  const std::string dest_doc = [&] {
    auto t = text_of(dest, "documento");
    if (t.empty()) t = text_of(dest, "cnpjCpf");
    return digits_only(t);
  }();
  const bool has_id = foreign || dest_doc.size() == 11 || dest_doc.size() == 14;
  // Without a usable document number the whole group is left out, not written half-empty. A
  // foreign recipient needs no number, except on an NFC-e, where a missing document leaves the
  // group out in any case.
  if (!(nfce && dest_doc.empty()) && has_id) {
    x += "<dest>";
    if (foreign) x += "<idEstrangeiro>EXTERIOR</idEstrangeiro>";
    else tag(x, dest_doc.size() == 11 ? "CPF" : "CNPJ", dest_doc);
    // In homologation the recipient's real name never reaches the XML; the fixed notice takes its
    // place.
    text_tag(x, "xNome", homolog ? std::string("NF-E EMITIDA EM AMBIENTE DE HOMOLOGACAO - SEM VALOR FISCAL")
                                 : schema_text(text_of(dest, "nome"), 60, 2, "CONSUMIDOR FINAL"));
    if (nfce) {
      x += "<indIEDest>9</indIEDest>";
    } else {
      x += "<enderDest>";
      text_tag(x, "xLgr", schema_text(text_of(dest, "logradouro"), 60, 2, "RUA NAO INFORMADA"));
      text_tag(x, "nro", schema_text(text_of(dest, "numero"), 60, 1, "SN"));
      text_tag(x, "xBairro", schema_text(text_of(dest, "bairro"), 60, 2, "CENTRO"));
      if (foreign) {
        x += "<cMun>9999999</cMun><xMun>EXTERIOR</xMun><UF>EX</UF>";
      } else {
        std::string dmun = digits_only(text_of(dest, "codMunicipio"));
        // Each missing part of the address has its own fallback, applied field by field, so a
        // given town can stand beside a default code when only the code is absent.
        tag(x, "cMun", dmun.size() == 7 ? dmun : "3550308");
        text_tag(x, "xMun", schema_text(text_of(dest, "municipio"), 60, 2, "SAO PAULO"));
        tag(x, "UF", dest_uf.size() == 2 ? dest_uf : "SP");
      }
      std::string dcep = digits_only(text_of(dest, "cep"));
      tag(x, "CEP", dcep.size() == 8 ? dcep : "01001000");
      if (foreign) {
        std::string pais = digits_only(text_of(dest, "codPais"));
        if (pais.empty() || pais.size() > 4) pais = "2496";
        tag(x, "cPais", pais);
        text_tag(x, "xPais", schema_text(text_of(dest, "pais"), 60, 2, "ESTADOS UNIDOS"));
      } else {
        x += "<cPais>1058</cPais><xPais>BRASIL</xPais>";
      }
      x += "</enderDest>";
      const std::string dest_ie = digits_only(text_of(dest, "ie"));
      // The recipient counts as an ICMS taxpayer when the registration has 2 to 14 digits.
      // "ISENTO" has none, so it gives indIEDest 9 and no IE tag. A foreign recipient is never
      // one.
      const bool contribuinte = !foreign && dest_ie.size() >= 2 && dest_ie.size() <= 14;
      x += contribuinte ? "<indIEDest>1</indIEDest>" : "<indIEDest>9</indIEDest>";
      if (contribuinte) tag(x, "IE", dest_ie);
    }
    x += "</dest>";
  }

  // items
  DocContext ctx;
  ctx.nfce = nfce;
  ctx.homologacao = homolog;
  // Regimes 1 and 4 make the items use CSOSN codes; the others use CST. This flag also decides
  // which code is_st_tax_code and the refusal look at.
  ctx.simples = crt == "1" || crt == "4";
  ctx.tp_nf = tp_nf;
  ctx.fin_nfe = fin_nfe;
  ctx.id_dest = id_dest;
  // A missing key gives nullopt and an empty text stays an empty text, so resolve_cfop can tell
  // the two apart.
  auto nature = [&](std::string_view key) -> std::optional<std::string> {
    if (has_key(payload, key) && payload[std::string(key)].is_string()) return payload[std::string(key)].get<std::string>();
    return std::nullopt;
  };
  ctx.nature = {nature("natCfopInterno"), nature("natCfopExterno"), nature("natCfopStInterno"),
                nature("natCfopStExterno")};
  static const json kEmpty = json::object();
  const std::vector<NfeItemShare> shares = nfe_item_shares(payload);
  ItemAmounts sum;
  int n = 0;
  for (const auto& item : *items) {
    ItemAmounts a;
    // `n` moves in step with the loop and serves both as the index of the share and, plus one, as
    // nItem. A refusal returns at once and the text built so far is dropped with `x`.
    if (auto w = write_item(x, item.is_object() ? item : kEmpty, n + 1, ctx, shares[static_cast<size_t>(n)].vdesc,
                            shares[static_cast<size_t>(n)].voutro, a);
        !w)
      return std::unexpected(w.error());
    ++n;
    // The sums are of amounts already rounded per item, so each total equals what a reader gets by
    // adding the lines. `vbc` is not summed: the document declares only the ICMS base.
    sum.vprod += a.vprod;
    sum.vdesc += a.vdesc;
    sum.vfrete += a.vfrete;
    sum.voutro += a.voutro;
    sum.icms_vbc += a.icms_vbc;
    sum.vicms += a.vicms;
    sum.vbcst += a.vbcst;
    sum.vst += a.vst;
    sum.vipi += a.vipi;
    sum.vpis += a.vpis;
    sum.vcofins += a.vcofins;
    sum.vfcp_uf_dest += a.vfcp_uf_dest;
    sum.vicms_uf_dest += a.vicms_uf_dest;
  }
  // The substitute's tax is charged on top of the goods.
  r.vnf = round_cents(std::max(sum.vprod - sum.vdesc + sum.vst + sum.vfrete + sum.vipi + sum.voutro, 0.0));

  // The vnf just computed holds goods less discount plus ST, freight, IPI and other charges:
  // 100.00 - 10.00 + 9.72 + 5.00 of IPI is 104.72. ICMS, PIS and COFINS are part of the price and
  // are not added.
  x += "<total><ICMSTot>";
  x += fmt::format("<vBC>{}</vBC><vICMS>{}</vICMS><vICMSDeson>0.00</vICMSDeson>", dec(sum.icms_vbc, 2),
                   dec(sum.vicms, 2));
  // The destination-state totals are optional and appear only if some item had such an amount.
  if (sum.vicms_uf_dest > 0 || sum.vfcp_uf_dest > 0)
    x += fmt::format("<vFCPUFDest>{}</vFCPUFDest><vICMSUFDest>{}</vICMSUFDest><vICMSUFRemet>0.00</vICMSUFRemet>",
                     dec(sum.vfcp_uf_dest, 2), dec(sum.vicms_uf_dest, 2));
  x += fmt::format(
      "<vFCP>0.00</vFCP><vBCST>{}</vBCST><vST>{}</vST><vFCPST>0.00</vFCPST><vFCPSTRet>0.00</vFCPSTRet>"
      "<vProd>{}</vProd><vFrete>{}</vFrete><vSeg>0.00</vSeg><vDesc>{}</vDesc><vII>0.00</vII><vIPI>{}</vIPI>"
      "<vIPIDevol>0.00</vIPIDevol><vPIS>{}</vPIS><vCOFINS>{}</vCOFINS><vOutro>{}</vOutro><vNF>{}</vNF>",
      dec(sum.vbcst, 2), dec(sum.vst, 2), dec(sum.vprod, 2), dec(sum.vfrete, 2), dec(sum.vdesc, 2), dec(sum.vipi, 2), dec(sum.vpis, 2),
      dec(sum.vcofins, 2), dec(sum.voutro, 2), dec(r.vnf, 2));
  x += "</ICMSTot></total>";

  x += build_transp(payload, nfce);
  x += build_pag(payload, fin_nfe, to_cents(r.vnf));

  // is_reform_line recognises this line by its exact words and two-decimal amounts. Change the
  // wording here and there together, or the line will no longer be removed when the text is read
  // back.
  const std::string reform = fmt::format("RTC LC 214/2025: Base R$ {} | CBS R$ {} | IBS UF R$ {} | IBS Mun R$ {}",
                                         dec(rtc.base_calculo_total_rtc, 2), dec(rtc.total_cbs, 2),
                                         dec(rtc.total_ibs_uf, 2), dec(rtc.total_ibs_mun, 2));
  // The reform line always fits: the shop's own text gives way to it.
  const std::string own = schema_text(text_of(payload, "informacoesComplementares"), 5000 - reform.size() - 3, 1, "");
  x += "<infAdic>";
  // The shop's text was cut so that it, the three characters of " | " and the reform line stay
  // within 5000 characters. The line is plain ASCII, so its size in bytes is its length in
  // characters.
  text_tag(x, "infCpl", own.empty() ? reform : own + " | " + reform);
  x += "</infAdic>";

  if (exportacao) {
    const json& e = payload["exportacao"];
    // A missing exit state means SP and a missing place means PORTO DE SANTOS, but a given state
    // that is unknown, or a given place that is blank, leaves the whole export group out.
    std::string saida = e.contains("ufSaidaPais") && e["ufSaidaPais"].is_string() ? upper(text_of(e, "ufSaidaPais")) : "SP";
    std::string local = e.contains("localExportacao") && e["localExportacao"].is_string()
                            ? schema_text(text_of(e, "localExportacao"), 60, 1, "")
                            : std::string("PORTO DE SANTOS");
    if (!known_uf(saida)) saida.clear();
    if (!saida.empty() && !local.empty()) {
      x += "<exporta>";
      tag(x, "UFSaidaPais", saida);
      text_tag(x, "xLocExporta", local);
      x += "</exporta>";
    }
  }
  x += "</infNFe>";

  if (nfce) {
    // The digest exists only after signing, so an offline code made here has an empty one.
    // append_nfce_supl later puts in the code with the real digest. An online code needs none and
    // is complete.
    r.qrcode = build_nfce_qrcode(uf, ambiente, r.chave, text_of(company, "cscId"), text_of(company, "cscToken"),
                                 contingencia, r.dia_emissao, r.vnf, "");
    x += nfce_supl_element(*r.qrcode, uf, ambiente);
  }
  x += "</NFe>";
  r.xml = std::move(x);
  return r;
}

namespace {

// An amount as dec(v, 2) writes it: an optional "-", digits, "." and two digits.
bool skip_cents(std::string_view s, size_t& i) {
  // `i` moves only on success, past the second decimal: at "12.34" it advances by 5. "12.3" or
  // ".50" gives false and leaves it where it was.
  auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  size_t k = i;
  if (k < s.size() && s[k] == '-') ++k;
  const size_t first = k;
  while (digit(k)) ++k;
  if (k == first || k >= s.size() || s[k] != '.' || !digit(k + 1) || !digit(k + 2)) return false;
  i = k + 3;
  return true;
}

// The whole text is one reform line of build_nfe_xml, with its four amounts.
bool is_reform_line(std::string_view s) {
  static constexpr std::string_view kParts[] = {"RTC LC 214/2025: Base R$ ", " | CBS R$ ", " | IBS UF R$ ",
                                                " | IBS Mun R$ "};
  // The four labels and amounts must follow each other with nothing before, between or after. A
  // sentence of the shop that merely begins like the line is therefore not taken for it.
  size_t i = 0;
  for (std::string_view part : kParts) {
    if (s.substr(i, part.size()) != part) return false;
    i += part.size();
    if (!skip_cents(s, i)) return false;
  }
  return i == s.size();
}

}  // namespace

std::string without_reform_line(std::string_view inf_cpl) {
  constexpr std::string_view kSeparator = " | ";
  // A document re-emitted while its line was still read back as the shop's
  // carries one line per emission: every trailing one is the writer's.
  while (true) {
    // The search is from the end, and the text from the match must be a reform line up to its last
    // character. "Pedido 12 | line | line" loses one line per round and ends as "Pedido 12"; a
    // line with other text after it stays.
    const size_t at = inf_cpl.rfind("RTC LC 214/2025: ");
    if (at == std::string_view::npos || !is_reform_line(inf_cpl.substr(at))) break;
    if (at == 0) return {};
    // The line must be joined by the writer's own separator. Glued to other text without it, it is
    // kept, since it cannot be told from what the shop typed.
    if (at < kSeparator.size() || inf_cpl.substr(at - kSeparator.size(), kSeparator.size()) != kSeparator) break;
    inf_cpl = inf_cpl.substr(0, at - kSeparator.size());
  }
  return std::string(inf_cpl);
}

// ---------------------------------------------------------------- product completion

void fill_item_fiscal_from_product(const db::DbPool& pool, json& item) {
  if (!item.is_object()) return;
  // The first of the three keys that is present decides, even if its value is no integer; the
  // others are then not tried and the item stays as it is.
  const json* id = nullptr;
  for (const char* key : {"produtoId", "id_produto", "id"})
    if (item.contains(key)) {
      id = &item[key];
      break;
    }
  if (!id || !id->is_number_integer()) return;
  // An unsigned id above the 32-bit range becomes 0 and is refused by the next test, so the cast
  // to int32_t below cannot turn it into another product's id.
  const int64_t pid = id->is_number_unsigned() ? (id->get<uint64_t>() > INT32_MAX ? 0 : static_cast<int64_t>(id->get<uint64_t>()))
                                               : id->get<int64_t>();
  if (pid <= 0 || pid > INT32_MAX) return;
  auto row = load_product_fiscal(pool, static_cast<int32_t>(pid));
  // A failed read and an unknown product are treated alike: the item is left unchanged and no
  // error is reported.
  if (!row || !row->has_value()) return;
  fill_item_fiscal_from_record(**row, item);
}

void fill_item_fiscal_from_record(const ProductFiscal& p, json& item) {
  if (!item.is_object()) return;
  // Fills a text that is missing, blank or of another type, and never replaces one that is given.
  // A blank product value is not copied, so it creates no empty key.
  auto fill = [&](const char* key, const std::string& value) {
    const auto v = common::trim_unicode_ws(value);
    if (v.empty()) return;
    auto it = item.find(key);
    if (it == item.end() || !it->is_string() || common::trim_unicode_ws(it->get_ref<const std::string&>()).empty())
      item[key] = std::string(v);
  };
  fill("ncm", p.ncm);
  fill("cest", p.cest);
  fill("gtinEan", p.gtin_ean);
  fill("unidadeTributavel", p.unidade_tributavel);
  // The commercial unit also falls back to the product's taxable unit, so both tags agree when the
  // item names none.
  fill("unidade", p.unidade_tributavel);
  fill("cfopInterno", p.cfop_interno);
  fill("cfopExterno", p.cfop_externo);
  fill("csosn", p.csosn);
  fill("cstIcms", p.cst_icms);
  if (!item.contains("origem")) item["origem"] = p.origem_mercadoria;
  auto rate = [&](const char* key, double value) {
    // A rate already on the item stays, even at 0. A product rate of 0 is not copied, so the key
    // stays absent and the writer's own default applies, which for an ICMS rate is 18.
    if (!item.contains(key) && value > 0) item[key] = value;
  };
  rate("aliquotaIcms", p.aliquota_icms);
  rate("aliquotaPis", p.aliquota_pis);
  rate("aliquotaCofins", p.aliquota_cofins);
  rate("aliquotaIpi", p.aliquota_ipi);
}

// ---------------------------------------------------------------- events, voiding, distribution

namespace {

std::string tp_amb_of(std::string_view ambiente) { return is_production_env(ambiente) ? "1" : "2"; }

std::string local_year2() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char year[8];
  std::strftime(year, sizeof year, "%y", &local);
  return year;
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are not counted, so each UTF-8 character counts
  // once, by its first byte.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

// The same cleaning as the document's texts, with no upper limit. A text of blanks or control
// characters alone comes back empty.
std::string event_text(std::string_view text) { return schema_text(text, SIZE_MAX, 0, ""); }

std::expected<std::string, std::string> build_evento_xml(uint32_t c_orgao, std::string_view ambiente,
                                                         std::string_view cnpj, std::string_view chave,
                                                         std::string_view tp_evento, uint32_t sequencia,
                                                         std::string_view det_evento) {
  const std::string cnpj_digits = digits_only(cnpj);
  const std::string key = digits_only(chave);
  // After this check the Id has a fixed form: "ID", the event type, the 44 digits and the sequence
  // in two. `det_evento` goes in without escaping, so it must be finished XML, as the functions
  // below produce it.
  if (cnpj_digits.size() != 14 || key.size() != 44) return std::unexpected(std::string(kEventKeysInvalid));
  const std::string dh = read_clock().dh_emi;
  return fmt::format(
      "<evento xmlns=\"{}\" versao=\"1.00\"><infEvento Id=\"ID{}{}{:02}\"><cOrgao>{:02}</cOrgao><tpAmb>{}</tpAmb>"
      "<CNPJ>{}</CNPJ><chNFe>{}</chNFe><dhEvento>{}</dhEvento><tpEvento>{}</tpEvento><nSeqEvento>{}</nSeqEvento>"
      "<verEvento>1.00</verEvento>{}</infEvento></evento>",
      kNfeNamespace, tp_evento, key, sequencia, c_orgao, tp_amb_of(ambiente), cnpj_digits, key, dh, tp_evento,
      sequencia, det_evento);
}

std::string cancel_det_evento(std::string_view protocolo, std::string_view justificativa) {
  // The reason is cleaned first and escaped last; the other way round, cleaning would work on the
  // entities and not on the text.
  return "<detEvento versao=\"1.00\"><descEvento>Cancelamento</descEvento><nProt>" +
         xml_escape(common::trim_unicode_ws(protocolo)) + "</nProt><xJust>" + xml_escape(event_text(justificativa)) +
         "</xJust></detEvento>";
}

std::string cce_det_evento(std::string_view correcao) {
  return "<detEvento versao=\"1.00\"><descEvento>Carta de Correcao</descEvento><xCorrecao>" +
         xml_escape(event_text(correcao)) + "</xCorrecao><xCondUso>" + xml_escape(kCceConditions) +
         "</xCondUso></detEvento>";
}

ManifestDetail manifest_det_evento(std::string_view tp_evento, std::optional<std::string_view> justificativa) {
  ManifestDetail d;
  std::string just;
  bool with_just = false;
  if (tp_evento == "210200") {
    d.descricao = "Confirmacao da Operacao";
  } else if (tp_evento == "210220") {
    d.descricao = "Desconhecimento da Operacao";
  } else if (tp_evento == "210240") {
    d.descricao = "Operacao nao Realizada";
    with_just = true;
    // The default reason is used only when none is passed. A reason that is passed but blank stays
    // empty, and for the other event types it is ignored.
    just = justificativa ? event_text(*justificativa) : std::string("Operacao nao realizada pelo destinatario");
  } else {
    // Every code other than the three above is described as Ciencia da Operacao, so the caller
    // must pass a valid type.
    d.descricao = "Ciencia da Operacao";
  }
  d.det_evento = "<detEvento versao=\"1.00\"><descEvento>" + d.descricao + "</descEvento>";
  if (with_just) d.det_evento += "<xJust>" + xml_escape(just) + "</xJust>";
  d.det_evento += "</detEvento>";
  return d;
}

std::expected<std::string, std::string> build_inut_xml(std::string_view uf, std::string_view ambiente,
                                                       std::string_view cnpj, std::string_view modelo, uint32_t serie,
                                                       uint32_t numero_inicial, uint32_t numero_final,
                                                       std::string_view justificativa) {
  const std::string cnpj_digits = digits_only(cnpj);
  if (cnpj_digits.size() != 14) return std::unexpected(std::string(kInutCnpjInvalid));
  const std::string just = event_text(justificativa);
  // Both lengths are tested because cleaning can shorten the text: characters beyond U+00FF at its
  // ends become blanks and are trimmed. Fifteen characters as typed may then be fewer in the XML,
  // which is what is sent.
  if (char_count(common::trim_unicode_ws(justificativa)) < 15 || char_count(just) < 15)
    return std::unexpected(std::string(kInutJustificationShort));
  const uint32_t cuf = uf_ibge_code(uf);
  // The year is that of the request, not of the numbers, and appears in both the Id and `ano`. In
  // the Id the series has 3 digits and the numbers 9, so series 1 and number 57 read 001 and
  // 000000057, while their own tags are not padded.
  const std::string ano = local_year2();
  return fmt::format(
      "<inutNFe xmlns=\"{}\" versao=\"4.00\"><infInut Id=\"ID{:02}{}{}{}{:03}{:09}{:09}\"><tpAmb>{}</tpAmb>"
      "<xServ>INUTILIZAR</xServ><cUF>{:02}</cUF><ano>{}</ano><CNPJ>{}</CNPJ><mod>{}</mod><serie>{}</serie>"
      "<nNFIni>{}</nNFIni><nNFFin>{}</nNFFin><xJust>{}</xJust></infInut></inutNFe>",
      kNfeNamespace, cuf, ano, cnpj_digits, modelo, serie, numero_inicial, numero_final, tp_amb_of(ambiente), cuf,
      ano, cnpj_digits, modelo, serie, numero_inicial, numero_final, xml_escape(just));
}

std::expected<std::string, std::string> build_dist_dfe_xml(std::string_view uf, std::string_view ambiente,
                                                           std::string_view cnpj,
                                                           std::optional<std::string_view> ult_nsu,
                                                           std::optional<std::string_view> chave) {
  const std::string cnpj_digits = digits_only(cnpj);
  if (cnpj_digits.size() != 14) return std::unexpected(std::string(kDistCnpjInvalid));
  std::string query;
  const std::string key = chave ? digits_only(*chave) : std::string();
  // A full key asks for that one document and takes precedence over the NSU. A key without 44
  // digits is ignored, and the query goes by NSU.
  if (key.size() == 44) {
    query = "<consChNFe><chNFe>" + key + "</chNFe></consChNFe>";
  } else {
    uint64_t nsu = 0;
    const std::string d = ult_nsu ? digits_only(*ult_nsu) : std::string();
    if (!d.empty()) {
      auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), nsu);
      // A missing NSU, or one too large for 64 bits, becomes 0, which asks from the beginning. The
      // value is padded to 15 digits: 123 is sent as 000000000000123.
      if (ec != std::errc() || p != d.data() + d.size()) nsu = 0;
    }
    query = fmt::format("<distNSU><ultNSU>{:015}</ultNSU></distNSU>", nsu);
  }
  return fmt::format("<distDFeInt xmlns=\"{}\" versao=\"1.01\"><tpAmb>{}</tpAmb><cUFAutor>{:02}</cUFAutor>"
                     "<CNPJ>{}</CNPJ>{}</distDFeInt>",
                     kNfeNamespace, tp_amb_of(ambiente), uf_ibge_code(uf), cnpj_digits, query);
}

}  // namespace qv::fiscal
