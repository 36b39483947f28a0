/*
 * Turns a company record and an emission request into a DPS text, then delivers that text and
 * reports the answer as one JSON object. The stages are linked by the unsigned XML alone:
 * build_dps_xml makes it, adn_submit_dps picks the address and passes it to adn_post_dps, which
 * signs, packs, sends and reads the reply. Signing comes last before packing, so a second attempt
 * can start again from unsigned text. An error result means that no reply was obtained; a refusal
 * by the API is an ordinary result whose "success" is false. No state is kept between calls.
 */
#include "fiscal/nfse/fiscal_nfse_adn.hpp"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "fiscal/fiscal_escape.hpp"
#include "fiscal/sefaz/fiscal_sefaz.hpp"
#include "fiscal/nfe/fiscal_xml_nfe.hpp"
#include "fiscal/sefaz/sefaz_endpoints.hpp"
#include "fiscal/signing/xml_events.hpp"
#include "platform/data_dirs.hpp"

namespace qv::fiscal {

using json = nlohmann::json;

namespace {

// Used when neither municipality code of the company has seven digits.
constexpr std::string_view kDefaultMunicipio = "3550308";

// A member as text: a text as it stands, an integer in decimal; else empty.
std::string member_text(const json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  // An integer keeps no leading zeros, so a CNPJ stored as a number that began with 0 comes out
  // with 13 digits and is refused by build_dps_xml. Fractions, booleans and null give an empty
  // text.
  if (it->is_number_integer()) return it->dump();
  return {};
}

// Empty means "not stated", which differs from false: a request that says false overrides a
// company setting of true.
std::optional<bool> member_bool(const json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// A member set to null counts as present.
bool has_key(const json& obj, std::string_view key) { return obj.is_object() && obj.contains(key); }

// A number member, else `fallback` (which reads the next source).
template <typename F>
double number_or(const json& obj, std::string_view key, F fallback) {
  if (!has_key(obj, key)) return fallback();
  // A marker no real amount would equal, used to tell "no number here" from a number that is 0. A
  // member that reads as 0 is therefore returned as 0 and does not pass on to the next source.
  constexpr double kNone = -1.0e308;
  const double v = arg_f64_or_xml(obj, key, kNone);
  return v == kNone ? fallback() : v;
}

// Returns the time with its offset and writes the day to `date`, which must not be null. Both come
// from one `tm`, so the competence date and the emission time cannot fall on different days around
// midnight.
std::string local_offset_time(std::chrono::system_clock::time_point tp, std::string* date) {
  const std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // The offset in minutes, with the sign split off before dividing: -10800 seconds gives -180,
  // printed as "-03:00". Without the split, -210 would yield a negative remainder and a second
  // minus sign inside the minutes.
  const long off = tm.tm_gmtoff / 60;
  const long a = off < 0 ? -off : off;
  char d[16];
  std::strftime(d, sizeof d, "%Y-%m-%d", &tm);
  *date = d;
  return fmt::format("{}{}{:02d}:{:02d}", buf, off < 0 ? '-' : '+', a / 60, a % 60);
}

// Rounded half away from zero first: the formatter alone takes an exact
// half cent (2.125) to the even digit.
std::string two(double v) { return fmt::format("{:.2f}", common::round_cents(v)); }

std::expected<std::string, std::string> gzip_text(std::string_view text) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
  // wrapper.
  if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected("Falha ao compactar DPS GZIP: " + std::string(zs.msg ? zs.msg : "deflateInit2"));
  std::string out;
  // deflateBound gives the largest size the packed text can take, so one call with Z_FINISH has
  // room to complete. Any result other than Z_STREAM_END is therefore treated as a failure.
  out.resize(deflateBound(&zs, text.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  if (rc != Z_STREAM_END) {
    std::string why = zs.msg ? zs.msg : std::to_string(rc);
    deflateEnd(&zs);
    return std::unexpected("Falha ao finalizar DPS GZIP: " + why);
  }
  // Cuts the buffer to the bytes written; the zeros left from the resize would otherwise follow
  // the gzip data and be encoded with it.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Whether the reply lists error E0120 (by "Codigo", else "codigo").
bool lists_e0120(const json& response) {
  if (!response.is_object()) return false;
  auto it = response.find("erros");
  if (it == response.end() || !it->is_array()) return false;
  for (const json& e : *it) {
    if (!e.is_object()) continue;
    const json* code = nullptr;
    // "codigo" is looked up only when "Codigo" is missing from the entry; a "Codigo" that is not
    // text makes the entry count as no match.
    if (auto c = e.find("Codigo"); c != e.end())
      code = &*c;
    else if (auto c2 = e.find("codigo"); c2 != e.end())
      code = &*c2;
    if (code && code->is_string()) {
      const std::string& s = code->get_ref<const std::string&>();
      // The whole code must match, in either case: "e0120" counts, a longer text that contains it
      // does not.
      if (s.size() == 5 && common::ascii_upper(s) == "E0120") return true;
    }
  }
  return false;
}

}  // namespace

std::expected<DpsXml, std::string> build_dps_xml(const json& company, const json& request, std::int32_t series,
                                                 std::uint64_t number, const DpsClock& clock) {
  const std::string cnpj = common::digits_only(member_text(company, "cnpj"));
  // Punctuation is stripped first, so a formatted CNPJ passes. Exactly 14 digits are needed, also
  // because the Id below relies on fixed widths.
  if (cnpj.size() != 14) return std::unexpected("CNPJ da empresa prestadora inválido para emissão de NFS-e Nacional.");

  std::string municipio(kDefaultMunicipio);
  if (auto d = common::digits_only(member_text(company, "nfseCodigoMunicipio")); d.size() == 7)
    municipio = d;
  else if (auto d2 = common::digits_only(member_text(company, "codMunicipioIbge")); d2.size() == 7)
    municipio = d2;

  // Decides tpAmb and the default layout. The address is chosen separately in adn_submit_dps from
  // its own `ambiente` argument, so the caller must pass the same company value there, or the
  // document and the address would name different environments.
  const bool production = is_production_env(member_text(company, "ambiente"));
  std::string versao = member_text(request, "versaoLayout");
  // at() would throw on a missing key, but it is reached only when `versao` is not empty, which
  // proves the key exists. The layout must be a text: an integer in the request is dropped in
  // favour of the company's setting.
  if (versao.empty() || !request.at("versaoLayout").is_string()) versao = member_text(company, "nfseLayoutVersao");
  // Any other layout falls back to 1.01 in production and 1.02 elsewhere. As a result `versao` is
  // one of two fixed texts and needs no escaping.
  if (versao != "1.01" && versao != "1.02") versao = production ? "1.01" : "1.02";
  const bool v102 = versao == "1.02";

  std::string dCompet;
  const std::string dhEmi = local_offset_time(clock(), &dCompet);
  const std::string serie5 = fmt::format("{:05d}", series);
  // The parts add up to 3 + 7 + 1 + 14 + 5 + 15 = 45 characters. Series 1 and number 42 become
  // "00001" and "000000000000042". The widths are minimums, so a series of more than five digits
  // would lengthen the Id.
  const std::string id = "DPS" + municipio + "2" + cnpj + serie5 + fmt::format("{:015d}", number);

  const std::string regime = common::ascii_upper(member_text(company, "regimeTributario"));
  // These two codes steer the rest: `op` and `regAp` decide below whether ISS can be withheld,
  // whether a rate is written and which form of totTrib is used. MEI gives "2", both Simples
  // regimes "3" with `regAp` telling them apart, and any other text keeps "1".
  std::string op = "1", regAp;
  if (regime == "MEI") {
    op = "2";
  } else if (regime == "SIMPLES_NACIONAL") {
    op = "3";
    regAp = "1";
  } else if (regime == "SIMPLES_RTC_POR_FORA") {
    op = "3";
    regAp = "2";
  }

  const std::string im = common::digits_only(member_text(company, "inscricaoMunicipal"));

  // The national schema identifies every taker by CPF or CNPJ: a DPS with
  // only a name is refused by the API, so the group needs 11 or 14 digits.
  std::string toma;
  // Points into `request`, with no copy. "tomador" wins by being present, even when it is not an
  // object; "cliente" is then not looked at and the group is left out.
  const json* taker = nullptr;
  if (request.is_object()) {
    if (auto t = request.find("tomador"); t != request.end())
      taker = &*t;
    else if (auto c = request.find("cliente"); c != request.end())
      taker = &*c;
  }
  if (taker && taker->is_object()) {
    const std::string doc = common::digits_only(member_text(*taker, "documento"));
    std::string nome = member_text(*taker, "nome");
    if (doc.size() == 11 || doc.size() == 14) {
      toma = "<toma>";
      toma += doc.size() == 11 ? "<CPF>" + doc + "</CPF>" : "<CNPJ>" + doc + "</CNPJ>";
      toma += "<xNome>" + (nome.empty() ? std::string("CONSUMIDOR") : xml_escape(nome)) + "</xNome></toma>";
    }
  }

  std::string ctrib = "140101";
  if (auto d = common::digits_only(member_text(request, "cTribNac")); d.size() == 6)
    ctrib = d;
  else if (auto d2 = common::digits_only(member_text(company, "nfseCtribNac")); d2.size() == 6)
    ctrib = d2;

  std::string desc;
  if (request.is_object())
    if (auto it = request.find("descricaoServico"); it != request.end() && it->is_string()) desc = it->get<std::string>();
  if (desc.empty()) desc = "PRESTACAO DE SERVICOS";

  // Reads valorServico, then valorTotal, then 0, which the check below refuses. A valorServico
  // that reads as 0 is refused as well, without trying valorTotal.
  const double vServ =
      number_or(request, "valorServico", [&] { return number_or(request, "valorTotal", [] { return 0.0; }); });
  // A value that is no finite number is as unusable as zero.
  if (!(vServ > 0) || !std::isfinite(vServ))
    return std::unexpected("Informe um valor de serviço maior que zero para emitir a NFS-e.");

  double rate = number_or(request, "aliquotaIss", [&] { return number_or(company, "nfseAliquotaIss", [] { return 2.0; }); });
  // NaN is tested apart because std::clamp would return it unchanged. Other rates are held between
  // 0 and 5, so 7.5 becomes 5.
  rate = std::isnan(rate) ? 2.0 : std::clamp(rate, 0.0, 5.0);

  bool retido = false;
  if (auto b = member_bool(request, "issRetido"))
    retido = *b;
  else if (auto c = member_bool(company, "nfseIssRetido"))
    retido = *c;
  // A MEI provider is written as not withheld, whatever the request or the company says.
  const std::string tpRet = retido && op != "2" ? "2" : "1";

  std::string pAliq;
  // SIMPLES_NACIONAL writes a rate only when the ISS is withheld, and then at least 1.8: a rate of
  // 1.5 goes out as 1.80. MEI writes none. The remaining regimes, SIMPLES_RTC_POR_FORA among them,
  // write any rate above 0.
  if (op == "3" && regAp == "1") {
    if (tpRet == "2") pAliq = "<pAliq>" + two(std::max(rate, 1.8)) + "</pAliq>";
  } else if (op != "2" && rate > 0) {
    pAliq = "<pAliq>" + two(rate) + "</pAliq>";
  }

  std::string totTrib;
  // One of three forms, by regime: a single percentage for Simples, a fixed indicator for MEI,
  // amounts for the others. The percentage falls from pTotTribSN to aliquotaSimples, to the
  // company's nfseAliquotaSimples and to 6, and is then held between 0.01 and 33.5.
  if (op == "3") {
    double p = number_or(request, "pTotTribSN", [&] {
      return number_or(request, "aliquotaSimples", [&] { return number_or(company, "nfseAliquotaSimples", [] { return 6.0; }); });
    });
    p = std::isnan(p) ? 6.0 : std::clamp(p, 0.01, 33.5);
    totTrib = "<totTrib><pTotTribSN>" + two(p) + "</pTotTribSN></totTrib>";
  } else if (op == "2") {
    totTrib = "<totTrib><indTotTrib>0</indTotTrib></totTrib>";
  } else {
    // The federal amount comes from the request, with anything negative or not finite written as
    // 0. The municipal one is computed: 1000 at 2% gives 20.00.
    double fed = arg_f64_or_xml(request, "vTotTribFed", 0);
    if (!std::isfinite(fed)) fed = 0;
    totTrib = "<totTrib><vTotTrib><vTotTribFed>" + two(std::max(fed, 0.0)) +
              "</vTotTribFed><vTotTribEst>0.00</vTotTribEst><vTotTribMun>" + two(std::max(vServ * rate / 100.0, 0.0)) +
              "</vTotTribMun></vTotTrib></totTrib>";
  }

  // Free text enters in two places, the taker's name and the description, and both pass through
  // xml_escape. The rest is digits, fixed texts or formatted numbers, so it goes in directly. A
  // new free text must be escaped as well.
  std::string x;
  x.reserve(1400 + desc.size());
  x += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  x += "<DPS xmlns=\"http://www.sped.fazenda.gov.br/nfse\" versao=\"" + versao + "\">";
  x += "<infDPS Id=\"" + id + "\">";
  x += "<tpAmb>" + std::string(production ? "1" : "2") + "</tpAmb>";
  x += "<dhEmi>" + dhEmi + "</dhEmi>";
  x += "<verAplic>Quintavelor-1.0.37</verAplic>";
  x += "<serie>" + serie5 + "</serie>";
  x += "<nDPS>" + std::to_string(number) + "</nDPS>";
  x += "<dCompet>" + dCompet + "</dCompet>";
  x += "<tpEmit>1</tpEmit>";
  // This element and indDest further down belong to layout 1.02 and are left out for 1.01.
  if (v102) x += "<finNFSe>0</finNFSe>";
  x += "<cLocEmi>" + municipio + "</cLocEmi>";
  x += "<prest><CNPJ>" + cnpj + "</CNPJ>";
  // Written with plain tags inside prest, the exact form dps_without_provider_im searches for;
  // changing it here would stop the second attempt from finding it.
  if (!im.empty()) x += "<IM>" + im + "</IM>";
  x += "<regTrib><opSimpNac>" + op + "</opSimpNac>";
  if (!regAp.empty()) x += "<regApTribSN>" + regAp + "</regApTribSN>";
  x += "<regEspTrib>0</regEspTrib></regTrib></prest>";
  x += toma;
  if (v102) x += "<indDest>0</indDest>";
  x += "<serv><locPrest><cLocPrestacao>" + municipio + "</cLocPrestacao></locPrest><cServ><cTribNac>" + ctrib +
       "</cTribNac><xDescServ>" + xml_escape(desc) + "</xDescServ></cServ></serv>";
  x += "<valores><vServPrest><vServ>" + two(vServ) +
       "</vServ></vServPrest><trib><tribMun><tribISSQN>1</tribISSQN><tpRetISSQN>" + tpRet + "</tpRetISSQN>" + pAliq +
       "</tribMun>" + totTrib + "</trib></valores></infDPS></DPS>";

  return DpsXml{id, std::move(x), number, vServ, series};
}

// A plain text search, not a parser: it expects tags without prefix or attributes, as
// build_dps_xml writes them.
std::optional<std::string> dps_without_provider_im(std::string_view xml) {
  const auto p = xml.find("<prest>");
  if (p == std::string_view::npos) return std::nullopt;
  const auto pe = xml.find("</prest>", p);
  if (pe == std::string_view::npos) return std::nullopt;
  // The view is cut at the end of prest, so an IM elsewhere is not touched. It still starts at 0,
  // which keeps its positions valid in `xml`.
  const auto i = xml.substr(0, pe).find("<IM>", p);
  if (i == std::string_view::npos) return std::nullopt;
  const auto ie = xml.substr(0, pe).find("</IM>", i);
  if (ie == std::string_view::npos) return std::nullopt;
  std::string out(xml.substr(0, i));
  // 5 is the length of "</IM>", so the copy resumes right after the element.
  out += xml.substr(ie + 5);
  return out;
}

std::string normalize_xml_declaration(std::string_view xml) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (xml.starts_with(kBom)) xml.remove_prefix(kBom.size());
  // Tested after the byte-order marks are gone, since a mark in front would hide the declaration.
  if (xml.starts_with("<?xml"))
    if (auto e = xml.find("?>"); e != std::string_view::npos) xml.remove_prefix(e + 2);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + std::string(xml);
}

// A gateway's error page may come in Latin-1: kept as text, its stray bytes
// replaced, so the rejection can still be stored and shown.
json adn_raw_reply(std::string_view body) { return json{{"raw", common::sanitize_utf8(body)}}; }

std::string adn_base_url(bool production) {
  auto v = platform::env_text(production ? "QUINTAVELOR_ADN_URL_PRODUCAO" : "QUINTAVELOR_ADN_URL_HOMOLOGACAO");
  // A setting that is present but empty counts as unset. The address should not end in "/",
  // because adn_submit_dps appends "/nfse".
  if (v && !v->empty()) return *v;
  return production ? "https://sefin.nfse.gov.br/SefinNacional"
                    : "https://sefin.producaorestrita.nfse.gov.br/SefinNacional";
}

std::expected<json, std::string> adn_post_dps(std::string_view url, std::string_view dps_xml,
                                              const FiscalCertificate& certificate) {
  auto signed_dps = sign_xml(dps_xml, "infDPS", "Id", SignatureAlgorithm::RsaSha256, certificate);
  if (!signed_dps) return std::unexpected(signed_dps.error());
  // Done after signing without harming the signature, which covers infDPS: only what precedes the
  // root element changes. This same text is packed and returned as "xmlDpsAssinado", so the caller
  // stores exactly what was sent.
  const std::string sent = normalize_xml_declaration(signed_dps->xml);
  auto gz = gzip_text(sent);
  if (!gz) return std::unexpected(gz.error());
  std::string body;
  try {
    body = json{{"dpsXmlGZipB64", common::base64_encode(*gz)}}.dump();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Falha ao serializar JSON ADN NFS-e: ") + e.what());
  }
  const HttpHeaders headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  auto reply = fiscal_mtls_post(certificate, url, headers, body, 25);
  if (!reply)
    return std::unexpected("Erro de comunicação mTLS com o ADN NFS-e Nacional (" + std::string(url) + "): " +
                           reply.error());

  // Parsed without exceptions; a body that is not JSON comes back as discarded and is kept as raw
  // text.
  json response = json::parse(reply->body, nullptr, false);
  if (response.is_discarded()) response = adn_raw_reply(reply->body);

  // Stays empty unless every step succeeds: the member is text, decodes, unpacks within the limit
  // and is valid UTF-8. A failure here does not make the call fail.
  std::string xml_nfse;
  if (response.is_object())
    if (auto it = response.find("nfseXmlGZipB64"); it != response.end() && it->is_string())
      if (auto bytes = decode_base64_strict(it->get_ref<const std::string&>()))
        if (auto text = gunzip_bounded(*bytes, kAdnNfseXmlLimit); text && invalid_utf8_at(*text) == std::string::npos)
          xml_nfse = std::move(*text);  // bytes that are no text are no NFS-e to store

  std::string chave;
  if (response.is_object())
    if (auto it = response.find("chaveAcesso"); it != response.end() && it->is_string()) chave = it->get<std::string>();

  const bool ok2xx = reply->status >= 200 && reply->status <= 299;
  // A 2xx status is not enough: the reply must also bring an access key or a readable NFS-e. A 200
  // with a page that is not JSON therefore counts as no success.
  const bool success = ok2xx && (!chave.empty() || !xml_nfse.empty());
  return json{{"success", success},
              {"httpStatus", reply->status},
              {"endpoint", std::string(url)},
              {"chaveAcesso", chave},
              {"digestValue", signed_dps->digest_value},
              {"xmlDpsAssinado", sent},
              {"xmlNfse", xml_nfse},
              {"response", std::move(response)}};
}

std::expected<json, std::string> adn_submit_dps(std::string_view ambiente, std::string_view dps_xml,
                                                const FiscalCertificate& certificate) {
  const std::string url = adn_base_url(is_production_env(ambiente)) + "/nfse";
  auto first = adn_post_dps(url, dps_xml, certificate);
  if (!first) return first;
  // The second attempt starts from the unsigned text, so it gets a signature of its own over the
  // shortened document, under the same Id. Its result replaces the first, even when it is an
  // error. It calls adn_post_dps directly, so there is no third attempt; without an IM to remove,
  // the first answer stands.
  if (!(*first)["success"].get<bool>() && lists_e0120((*first)["response"]))
    if (auto without_im = dps_without_provider_im(dps_xml)) return adn_post_dps(url, *without_im, certificate);
  return first;
}

}  // namespace qv::fiscal
