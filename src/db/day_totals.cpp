#include "db/day_totals.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "db/catalogue_snapshot.hpp"
#include "db/schema_probe.hpp"
#include "db/schema_registry.hpp"
#include "db/transaction.hpp"

namespace qv::db {

namespace {

using Day = std::chrono::sys_days;

constexpr std::string_view kKeptTable =
    "CREATE TABLE TOTAIS_DIA (RELATORIO VARCHAR(20) NOT NULL, VARIANTE VARCHAR(120) NOT NULL, DIA DATE NOT NULL, "
    "F1 DOUBLE PRECISION, F2 DOUBLE PRECISION, F3 DOUBLE PRECISION, F4 DOUBLE PRECISION, F5 DOUBLE PRECISION, "
    "F6 DOUBLE PRECISION, F7 DOUBLE PRECISION, F8 DOUBLE PRECISION, F9 DOUBLE PRECISION, F10 DOUBLE PRECISION, "
    "F11 DOUBLE PRECISION, F12 DOUBLE PRECISION, CONSTRAINT PK_TOTAIS_DIA PRIMARY KEY (RELATORIO, VARIANTE, DIA))";
// A day whose kept rows are stale; no day at all means every day.
// A day's figures per key (a product), as lines of text.
constexpr std::string_view kListsTable =
    "CREATE TABLE TOTAIS_DIA_LISTAS (RELATORIO VARCHAR(20) NOT NULL, VARIANTE VARCHAR(120) NOT NULL, DIA DATE NOT "
    "NULL, TRANSACAO BIGINT, GRAVADO TIMESTAMP, DADOS BLOB SUB_TYPE TEXT, CONSTRAINT PK_TOTAIS_DIA_LISTAS PRIMARY KEY (RELATORIO, "
    "VARIANTE, DIA))";
constexpr std::string_view kMarksTable = "CREATE TABLE TOTAIS_DIA_ALTERADOS (DIA DATE)";
constexpr std::string_view kMarksIndex = "CREATE INDEX IX_TOTAIS_DIA_ALTERADOS ON TOTAIS_DIA_ALTERADOS (DIA)";
// The row every writer of kept rows updates first: of two writers, the
// second meets the first's update and stores nothing.
constexpr std::string_view kTurnTable = "CREATE TABLE TOTAIS_DIA_VEZ (ID SMALLINT NOT NULL PRIMARY KEY, N INTEGER)";
constexpr std::string_view kTurnRow = "INSERT INTO TOTAIS_DIA_VEZ (ID, N) VALUES (1, 0)";

// A table whose rows count in a kept day, and which day a row counts in
// ("{r}" stands for NEW or OLD). A row may also move the days of rows of
// another table that are read together with it (an order's status decides
// whether its payments count).
struct Dependent {
  std::string_view table;
  std::string_view match;  // which of the other table's rows ("c") go with this row ("{r}")
  std::string_view day;    // the other table's row's day
};
struct Source {
  std::string_view table;
  std::string_view day;
  std::vector<Dependent> dependents;
  // Only a change that meets this marks anything (none: every change).
  std::string_view when = {};
};

// Every change to a row of these marks the days it counted in and counts in.
const std::vector<Source>& sources() {
  // A sale's exchanges are worth their share of what the sale took and cost
  // what its items did: they move with the sale, its payments and items.
  constexpr auto exchanges_of = [](std::string_view match) {
    return Dependent{"TROCAS_PDV", match, "CAST(c.DATA_HORA AS DATE)"};
  };
  constexpr std::string_view sale_day = "(SELECT CAST(v.DATA_VENDA AS DATE) FROM VENDAS v WHERE v.ID = {r}.ID_VENDA)";
  constexpr std::string_view order_day =
      "(SELECT CAST(o.DATA_SAIDA AS DATE) FROM ORDENS_SERVICO o WHERE o.ID = {r}.ID_OS)";
  static const std::vector<Source> all = {
      {"VENDAS", "CAST({r}.DATA_VENDA AS DATE)", {exchanges_of("c.ID_VENDA_ORIGEM = {r}.ID")}},
      {"VENDAS_PAGAMENTOS", sale_day, {exchanges_of("c.ID_VENDA_ORIGEM = {r}.ID_VENDA")}},
      {"VENDA_ITENS", sale_day, {exchanges_of("c.ID_VENDA_ORIGEM = {r}.ID_VENDA")}},
      {"TROCAS_PDV", "CAST({r}.DATA_HORA AS DATE)", {}},
      {"TROCA_PDV_ITENS", "(SELECT CAST(t.DATA_HORA AS DATE) FROM TROCAS_PDV t WHERE t.ID = {r}.ID_TROCA)", {}},
      {"ORDENS_SERVICO",
       "CAST({r}.DATA_SAIDA AS DATE)",
       {{"ORDENS_SERVICO_PAGAMENTOS", "c.ID_OS = {r}.ID", "CAST(c.DATA_HORA AS DATE)"}}},
      // An order's payment with no time of its own is dated by the order's
      // exit; its method and fees count in the order's day.
      {"ORDENS_SERVICO_PAGAMENTOS",
       "COALESCE(CAST({r}.DATA_HORA AS DATE), (SELECT CAST(o.DATA_SAIDA AS DATE) FROM ORDENS_SERVICO o WHERE o.ID = "
       "{r}.ID_OS))",
       {{"ORDENS_SERVICO", "c.ID = {r}.ID_OS", "CAST(c.DATA_SAIDA AS DATE)"}}},
      {"ORDENS_SERVICO_ITENS", order_day, {}},
      // A payment plan's fees count in its sale's or order's day.
      {"FINANCE_TERMS", sale_day, {{"ORDENS_SERVICO", "c.ID = {r}.ID_OS", "CAST(c.DATA_SAIDA AS DATE)"}}},
      {"CAIXA_MOVIMENTACOES", "CAST({r}.DATA_HORA AS DATE)", {}},
      // A receivable counts in the days of its receipts.
      {"CONTAS_RECEBER",
       "CAST(NULL AS DATE)",
       {{"CAIXA_MOVIMENTACOES", "c.ID_CONTA_RECEBER = {r}.ID", "CAST(c.DATA_HORA AS DATE)"}}},
      {"CONTAS_PAGAR", "CAST({r}.DATA_PAGAMENTO AS DATE)", {}},
      // A product's cost stands in for an item sold without one and for
      // goods brought back that their sale holds none for.
      {"ESTOQUE",
       "CAST(NULL AS DATE)",
       {{"VENDA_ITENS", "c.ID_PRODUTO = {r}.ID AND c.CUSTO_UNITARIO IS NULL",
         "(SELECT CAST(v.DATA_VENDA AS DATE) FROM VENDAS v WHERE v.ID = c.ID_VENDA)"},
        {"ORDENS_SERVICO_ITENS", "c.ID_PRODUTO = {r}.ID AND c.CUSTO_UNITARIO IS NULL",
         "(SELECT CAST(o.DATA_SAIDA AS DATE) FROM ORDENS_SERVICO o WHERE o.ID = c.ID_OS)"},
        {"TROCA_PDV_ITENS", "c.ID_PRODUTO = {r}.ID AND c.RETORNAR_ESTOQUE = 1",
         "(SELECT CAST(t.DATA_HORA AS DATE) FROM TROCAS_PDV t WHERE t.ID = c.ID_TROCA)"}},
       // Not its stock, which every sale changes.
       "DELETING OR NEW.PRECO_CUSTO IS DISTINCT FROM OLD.PRECO_CUSTO OR NEW.TIPO IS DISTINCT FROM OLD.TIPO"},
  };
  return all;
}

// The triggers' names carry the version of their body: a body changed here
// gets a new number, and the step drops the triggers of older ones.
constexpr std::string_view kTriggerPrefix = "TD2_";

std::string trigger_name(std::string_view table) { return std::string(kTriggerPrefix) + std::string(table); }

std::string with_row(std::string_view expr, std::string_view row) {
  std::string out(expr);
  for (size_t at; (at = out.find("{r}")) != std::string::npos;) out.replace(at, 3, row);
  return out;
}

std::string trigger_statement(const Source& s) {
  std::string body = fmt::format(
      "CREATE TRIGGER {} FOR {} ACTIVE AFTER INSERT OR UPDATE OR DELETE POSITION 90 AS\n"
      "DECLARE D_NOVO DATE;\nDECLARE D_VELHO DATE;\nDECLARE D_OUTRO DATE;\n"
      "BEGIN\n{}"
      "  IF (NOT DELETING) THEN D_NOVO = {};\n"
      "  IF (NOT INSERTING) THEN D_VELHO = {};\n"
      "  IF (D_NOVO < CURRENT_DATE) THEN INSERT INTO TOTAIS_DIA_ALTERADOS (DIA) VALUES (:D_NOVO);\n"
      "  IF (D_VELHO < CURRENT_DATE AND D_VELHO IS DISTINCT FROM D_NOVO) THEN\n"
      "    INSERT INTO TOTAIS_DIA_ALTERADOS (DIA) VALUES (:D_VELHO);\n",
      trigger_name(s.table), s.table, s.when.empty() ? std::string() : fmt::format("  IF (NOT ({})) THEN EXIT;\n", s.when),
      with_row(s.day, "NEW"), with_row(s.day, "OLD"));
  for (const Dependent& d : s.dependents)
    for (const auto& [when, row] : {std::pair{"NOT DELETING", "NEW"}, std::pair{"NOT INSERTING", "OLD"}})
      body += fmt::format(
          "  IF ({}) THEN\n"
          "    FOR SELECT DISTINCT {} FROM {} c WHERE {} AND {} < CURRENT_DATE INTO :D_OUTRO DO\n"
          "      INSERT INTO TOTAIS_DIA_ALTERADOS (DIA) VALUES (:D_OUTRO);\n",
          when, d.day, d.table, with_row(d.match, row), d.day);
  return body + "END";
}

// ---- dates ----------------------------------------------------------------

std::optional<Day> parse_day(const std::string& iso) {
  int y = 0;
  unsigned m = 0, d = 0;
  if (std::sscanf(iso.c_str(), "%d-%u-%u", &y, &m, &d) != 3) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
  if (!ymd.ok()) return std::nullopt;
  return Day{ymd};
}

std::string iso(Day day) {
  const std::chrono::year_month_day ymd{day};
  return fmt::format("{:04d}-{:02d}-{:02d}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
}

std::optional<Day> day_of(const db::Value& v) {
  const auto* t = std::get_if<db::Timestamp>(&v);
  if (!t) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{t->year}, std::chrono::month{t->month},
                                        std::chrono::day{t->day}};
  if (!ymd.ok()) return std::nullopt;
  return Day{ymd};
}

double figure_of(const db::Value& v) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* n = std::get_if<int64_t>(&v)) return static_cast<double>(*n);
  return 0;
}

using Figures = std::vector<double>;

void add_into(Figures& sum, const Figures& f) {
  for (size_t i = 0; i < sum.size() && i < f.size(); ++i) sum[i] += f[i];
}

// A stretch of days to work out from the rows; no end for the period's open end.
struct Run {
  Day from;
  std::optional<Day> to;
};

std::string figure_columns(size_t n, std::string_view prefix = "") {
  std::string out;
  for (size_t i = 1; i <= n; ++i) out += fmt::format("{}{}F{}", i > 1 ? ", " : "", prefix, i);
  return out;
}

// What one kind of kept data does in the common walk over the period.
struct Keeper {
  // Adds the kept days of [from, to] not in `stale` to the sum; answers them.
  std::function<db::ClientResult<std::set<Day>>(Day from, Day to, const std::set<Day>& stale)> read_kept;
  // Adds a stretch's days to the sum; the closed ones (up to `closed_end`)
  // are held to be kept.
  std::function<db::ClientResult<void>(const Run& run, Day closed_end)> work_out;
  std::function<db::ClientResult<void>()> insert_held;
  std::function<bool()> holds_any;
};

// The tables of kept data: a marked day's rows go from all of them.
constexpr std::string_view kKeptTables[] = {"TOTAIS_DIA", "TOTAIS_DIA_LISTAS"};

// Stores what the keeper holds, after clearing the marked days of every
// report: nothing at all when another writer came first.
db::ClientResult<void> store(db::Tx& tx, const Keeper& k, bool every_day_marked, const std::set<Day>& marked) {
  if (!k.holds_any() && marked.empty() && !every_day_marked) return {};
  if (auto r = tx.exec("SAVEPOINT TOTAIS_DIA_GRAVACAO"); !r) return r;
  const auto stored = [&]() -> db::ClientResult<void> {
    if (auto r = tx.exec("UPDATE TOTAIS_DIA_VEZ SET N = N + 1 WHERE ID = 1"); !r) return r;
    if (every_day_marked) {
      for (std::string_view t : kKeptTables)
        if (auto r = tx.exec("DELETE FROM " + std::string(t)); !r) return r;
      if (auto r = tx.exec("DELETE FROM TOTAIS_DIA_ALTERADOS"); !r) return r;
    } else {
      for (const Day d : marked) {
        const db::Param p[] = {iso(d)};
        for (std::string_view t : kKeptTables)
          if (auto r = tx.exec("DELETE FROM " + std::string(t) + " WHERE DIA = CAST(? AS DATE)", p); !r) return r;
        if (auto r = tx.exec("DELETE FROM TOTAIS_DIA_ALTERADOS WHERE DIA = CAST(? AS DATE)", p); !r) return r;
      }
    }
    return k.insert_held();
  }();
  if (stored) return tx.exec("RELEASE SAVEPOINT TOTAIS_DIA_GRAVACAO");
  // Another writer's turn, or a row it stored meanwhile: this answer stands
  // on its own snapshot, and the next reader stores.
  return tx.exec("ROLLBACK TO SAVEPOINT TOTAIS_DIA_GRAVACAO");
}

// The walk both kinds share: which days are kept and fresh, which stretches
// are worked out, and the store.
db::ClientResult<void> keep_days(db::Tx& tx, const std::string& from, const std::string& to, const Keeper& k) {
  const auto first = parse_day(from);
  const auto last = to.empty() ? std::nullopt : parse_day(to);
  if (!first || (!to.empty() && !last)) return std::unexpected(db::ClientError::other("Período inválido."));
  auto today_row = tx.query_one("SELECT CURRENT_DATE FROM RDB$DATABASE");
  if (!today_row) return std::unexpected(std::move(today_row.error()));
  const auto today = *today_row && !(*today_row)->empty() ? day_of((**today_row)[0].value) : std::nullopt;
  if (!today) return std::unexpected(db::ClientError::other("Data do servidor ilegível."));
  // The last day that is kept: two days back.
  Day closed_end = *today - std::chrono::days{2};
  if (last && *last < closed_end) closed_end = *last;

  std::set<Day> marked, kept;
  bool every_day_marked = false;
  if (*first <= closed_end) {
    const db::Param range[] = {iso(*first), iso(closed_end)};
    auto marks = tx.query(
        "SELECT DISTINCT DIA FROM TOTAIS_DIA_ALTERADOS WHERE DIA IS NULL OR DIA BETWEEN CAST(? AS DATE) AND CAST(? AS "
        "DATE)",
        range);
    // Without the kept tables (a database the schema step has not reached)
    // every day is worked out and nothing kept.
    if (!marks) return k.work_out(Run{*first, last}, *first - std::chrono::days{1});
    for (const auto& row : *marks) {
      if (row.empty() || std::holds_alternative<std::monostate>(row[0].value)) every_day_marked = true;
      else if (const auto d = day_of(row[0].value)) marked.insert(*d);
    }
    if (!every_day_marked) {
      auto read = k.read_kept(*first, closed_end, marked);
      if (!read) return std::unexpected(std::move(read.error()));
      kept = std::move(*read);
    }
  }

  // The days not kept, as stretches worked out one statement each.
  std::vector<Run> runs;
  for (Day d = *first; d <= closed_end; d += std::chrono::days{1}) {
    if (kept.contains(d)) continue;
    if (!runs.empty() && runs.back().to && *runs.back().to + std::chrono::days{1} == d) runs.back().to = d;
    else runs.push_back({d, d});
  }
  const Day open_from = std::max(*first, closed_end + std::chrono::days{1});
  if (!last || open_from <= *last) {
    if (!runs.empty() && runs.back().to && *runs.back().to + std::chrono::days{1} == open_from) runs.back().to = last;
    else runs.push_back({open_from, last});
  }
  for (const Run& run : runs)
    if (auto r = k.work_out(run, closed_end); !r) return r;
  return store(tx, k, every_day_marked, marked);
}

// The closed days of a stretch, each once.
template <class F>
void each_closed_day(const Run& run, Day closed_end, F&& f) {
  for (Day d = run.from; d <= closed_end && (!run.to || d <= *run.to); d += std::chrono::days{1}) f(d);
}

}  // namespace

db::ClientResult<std::vector<double>> kept_day_figures(db::Tx& tx, const DayTotalsSpec& spec, const std::string& from,
                                                       const std::string& to) {
  if (spec.figures > kMaxDayFigures) return std::unexpected(db::ClientError::other("Figuras demais por dia."));
  Figures sum(spec.figures, 0.0);
  std::map<Day, Figures> held;
  const auto figures_of = [&](const db::ResultRow& row) {
    Figures f(spec.figures, 0.0);
    for (size_t i = 0; i < spec.figures && i + 1 < row.size(); ++i) f[i] = figure_of(row[i + 1].value);
    return f;
  };
  Keeper k;
  k.read_kept = [&](Day first, Day last, const std::set<Day>& stale) -> db::ClientResult<std::set<Day>> {
    const db::Param key[] = {std::string(spec.report), spec.variant, iso(first), iso(last)};
    auto rows = tx.query("SELECT DIA, " + figure_columns(spec.figures) +
                             " FROM TOTAIS_DIA WHERE RELATORIO = ? AND VARIANTE = ? AND DIA BETWEEN CAST(? AS DATE) "
                             "AND CAST(? AS DATE)",
                         key);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::set<Day> days;
    for (const auto& row : *rows) {
      const auto d = row.empty() ? std::nullopt : day_of(row[0].value);
      if (!d || stale.contains(*d)) continue;
      add_into(sum, figures_of(row));
      days.insert(*d);
    }
    return days;
  };
  k.work_out = [&](const Run& run, Day closed_end) -> db::ClientResult<void> {
    std::map<Day, Figures> worked;
    const auto add_day = [&](Day day, const Figures& f) {
      add_into(sum, f);
      add_into(worked.try_emplace(day, Figures(spec.figures, 0.0)).first->second, f);
    };
    if (spec.per_day_figures) {
      auto days = spec.per_day_figures(tx, iso(run.from), run.to ? iso(*run.to) : std::string());
      if (!days) return std::unexpected(std::move(days.error()));
      for (const auto& [text, f] : *days)
        if (const auto day = parse_day(text)) add_day(*day, f);
    } else {
      const DayStatement s = spec.per_day(iso(run.from), run.to ? iso(*run.to) : std::string());
      auto rows = tx.query(s.sql, s.params);
      if (!rows) return std::unexpected(std::move(rows.error()));
      for (const auto& row : *rows)
        if (const auto day = row.empty() ? std::nullopt : day_of(row[0].value)) add_day(*day, figures_of(row));
    }
    // Every closed day of the stretch is kept, with nothing in it too.
    each_closed_day(run, closed_end, [&](Day d) {
      const auto it = worked.find(d);
      Figures f = it == worked.end() ? Figures(spec.figures, 0.0) : it->second;
      if (!spec.keepable || spec.keepable(f)) held.emplace(d, std::move(f));
    });
    return {};
  };
  k.holds_any = [&] { return !held.empty(); };
  k.insert_held = [&]() -> db::ClientResult<void> {
    std::string marks;
    for (size_t i = 0; i < spec.figures; ++i) marks += ", ?";
    const std::string insert = "INSERT INTO TOTAIS_DIA (RELATORIO, VARIANTE, DIA, " + figure_columns(spec.figures) +
                               ") VALUES (?, ?, CAST(? AS DATE)" + marks + ")";
    for (const auto& [day, f] : held) {
      std::vector<db::Param> p{std::string(spec.report), spec.variant, iso(day)};
      for (double v : f) p.emplace_back(v);
      if (auto r = tx.exec(insert, p); !r) return r;
    }
    return {};
  };
  if (auto r = keep_days(tx, from, to, k); !r) return std::unexpected(std::move(r.error()));
  return sum;
}

namespace {

// A day's list as text, one "key value..." line per key; the values in the
// shortest form that reads back to the same double.
std::string list_text(const std::map<int64_t, Figures>& list) {
  std::string out;
  char buf[32];
  for (const auto& [key, values] : list) {
    out += std::to_string(key);
    for (double v : values) {
      const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
      out += ' ';
      out.append(buf, ec == std::errc() ? end : buf);
    }
    out += '\n';
  }
  return out;
}

// Adds a kept list's lines into `sum`.
void add_list_text(std::string_view text, size_t values, std::unordered_map<int64_t, Figures>& sum) {
  Figures line(values, 0.0);
  while (!text.empty()) {
    const size_t eol = std::min(text.find('\n'), text.size());
    std::string_view l = text.substr(0, eol);
    text.remove_prefix(std::min(eol + 1, text.size()));
    int64_t key = 0;
    auto [p, ec] = std::from_chars(l.data(), l.data() + l.size(), key);
    if (ec != std::errc()) continue;
    for (size_t i = 0; i < values; ++i) {
      while (p < l.data() + l.size() && *p == ' ') ++p;
      double v = 0;
      auto got = std::from_chars(p, l.data() + l.size(), v);
      line[i] = got.ec == std::errc() ? v : 0.0;
      p = got.ptr;
    }
    add_into(sum.try_emplace(key, Figures(values, 0.0)).first->second, line);
  }
}

// The sums of the kept days of a period, as last read, with which rows they
// were read from (a day and the transaction that wrote its row): a reading of
// the same rows takes the sums from here instead of reading every day's text.
struct ListSums {
  std::string key;  // report, variant and the rows read
  std::unordered_map<int64_t, Figures> sums;
};

struct ListCache {
  std::mutex m;
  std::vector<ListSums> recent;  // newest last
};

ListCache& list_cache() {
  static ListCache cache;
  return cache;
}

constexpr size_t kListCacheSize = 4;

std::optional<std::unordered_map<int64_t, Figures>> cached_sums(const std::string& key) {
  auto& c = list_cache();
  std::lock_guard lock(c.m);
  for (const auto& e : c.recent)
    if (e.key == key) return e.sums;
  return std::nullopt;
}

void remember_sums(std::string key, const std::unordered_map<int64_t, Figures>& sums) {
  auto& c = list_cache();
  std::lock_guard lock(c.m);
  std::erase_if(c.recent, [&](const ListSums& e) { return e.key == key; });
  if (c.recent.size() >= kListCacheSize) c.recent.erase(c.recent.begin());
  c.recent.push_back({std::move(key), sums});
}

}  // namespace

db::ClientResult<std::unordered_map<int64_t, std::vector<double>>> kept_day_lists(db::Tx& tx, const DayListSpec& spec,
                                                                                   const std::string& from,
                                                                                   const std::string& to) {
  std::unordered_map<int64_t, Figures> sum;
  std::map<Day, std::map<int64_t, Figures>> held;
  Keeper k;
  k.read_kept = [&](Day first, Day last, const std::set<Day>& stale) -> db::ClientResult<std::set<Day>> {
    const db::Param key[] = {std::string(spec.report), spec.variant, iso(first), iso(last)};
    auto rows = tx.query(
        "SELECT DIA, TRANSACAO, GRAVADO FROM TOTAIS_DIA_LISTAS WHERE RELATORIO = ? AND VARIANTE = ? AND DIA BETWEEN CAST(? AS "
        "DATE) AND CAST(? AS DATE)",
        key);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::set<Day> days;
    std::string read = fmt::format("{}\n{}\n", spec.report, spec.variant);
    for (const auto& row : *rows) {
      const auto d = row.size() < 2 ? std::nullopt : day_of(row[0].value);
      if (!d || stale.contains(*d)) continue;
      // The writer's transaction and moment: a number alone could come back
      // in a database restored from an older copy.
      const auto* by = std::get_if<int64_t>(&row[1].value);
      const auto* at = row.size() > 2 ? std::get_if<db::Timestamp>(&row[2].value) : nullptr;
      read += fmt::format("{} {} {}\n", d->time_since_epoch().count(), by ? *by : -1,
                          at ? fmt::format("{}-{}-{} {}:{}:{}.{}", at->year, at->month, at->day, at->hour, at->minute,
                                           at->second, at->frac10000)
                             : std::string("-"));
      days.insert(*d);
    }
    if (days.empty()) return days;
    if (auto known = cached_sums(read)) {
      sum = std::move(*known);
      return days;
    }
    auto texts = tx.query(
        "SELECT DIA, DADOS FROM TOTAIS_DIA_LISTAS WHERE RELATORIO = ? AND VARIANTE = ? AND DIA BETWEEN CAST(? AS "
        "DATE) AND CAST(? AS DATE)",
        key);
    if (!texts) return std::unexpected(std::move(texts.error()));
    for (const auto& row : *texts) {
      const auto d = row.size() < 2 ? std::nullopt : day_of(row[0].value);
      if (!d || !days.contains(*d)) continue;
      if (const auto* text = std::get_if<std::string>(&row[1].value)) add_list_text(*text, spec.values, sum);
    }
    remember_sums(std::move(read), sum);
    return days;
  };
  k.work_out = [&](const Run& run, Day closed_end) -> db::ClientResult<void> {
    const DayStatement s = spec.per_day(iso(run.from), run.to ? iso(*run.to) : std::string());
    auto rows = tx.query(s.sql, s.params);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::map<Day, std::map<int64_t, Figures>> worked;
    for (const auto& row : *rows) {
      const auto day = row.size() < 2 ? std::nullopt : day_of(row[0].value);
      const auto* key = row.size() < 2 ? nullptr : std::get_if<int64_t>(&row[1].value);
      if (!day || !key) continue;
      Figures f(spec.values, 0.0);
      for (size_t i = 0; i < spec.values && i + 2 < row.size(); ++i) f[i] = figure_of(row[i + 2].value);
      add_into(sum.try_emplace(*key, Figures(spec.values, 0.0)).first->second, f);
      add_into(worked[*day].try_emplace(*key, Figures(spec.values, 0.0)).first->second, f);
    }
    each_closed_day(run, closed_end, [&](Day d) {
      auto it = worked.find(d);
      held.emplace(d, it == worked.end() ? std::map<int64_t, Figures>{} : std::move(it->second));
    });
    return {};
  };
  k.holds_any = [&] { return !held.empty(); };
  k.insert_held = [&]() -> db::ClientResult<void> {
    for (const auto& [day, list] : held) {
      const db::Param p[] = {std::string(spec.report), spec.variant, iso(day), list_text(list)};
      if (auto r = tx.exec("INSERT INTO TOTAIS_DIA_LISTAS (RELATORIO, VARIANTE, DIA, TRANSACAO, GRAVADO, DADOS) VALUES "
                           "(?, ?, CAST(? AS DATE), CURRENT_TRANSACTION, LOCALTIMESTAMP, ?)",
                           p);
          !r)
        return r;
    }
    return {};
  };
  if (auto r = keep_days(tx, from, to, k); !r) return std::unexpected(std::move(r.error()));
  return sum;
}

std::expected<std::vector<std::string>, std::string> missing_day_totals_statements(const db::DbPool& pool) {
  std::vector<std::string> out;
  if (auto r = db::add_table_if_missing(pool, out, "TOTAIS_DIA", kKeptTable); !r) return std::unexpected(r.error());
  if (auto r = db::add_table_if_missing(pool, out, "TOTAIS_DIA_LISTAS", kListsTable); !r)
    return std::unexpected(r.error());
  auto marks = db::add_table_if_missing(pool, out, "TOTAIS_DIA_ALTERADOS", kMarksTable);
  if (!marks) return std::unexpected(marks.error());
  if (*marks) out.emplace_back(kMarksIndex);
  auto turn = db::add_table_if_missing(pool, out, "TOTAIS_DIA_VEZ", kTurnTable);
  if (!turn) return std::unexpected(turn.error());
  if (*turn) out.emplace_back(kTurnRow);

  // A receivable's receipts, which a change to it marks.
  if (auto r = db::add_index_if_missing(pool, out, "IX_CAIXA_MOV_CONTA_RECEBER",
                                        "CREATE INDEX IX_CAIXA_MOV_CONTA_RECEBER ON CAIXA_MOVIMENTACOES (ID_CONTA_RECEBER)");
      !r)
    return std::unexpected(r.error());

  auto snapshot = db::catalogue_snapshot(pool);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  const auto& names = (*snapshot)->triggers;
  std::set<std::string> wanted;
  for (const Source& s : sources()) {
    wanted.insert(trigger_name(s.table));
    if (names.contains(trigger_name(s.table))) continue;
    // Made at a later start once every table its body reads is there.
    std::vector<std::string_view> read = {s.table};
    for (const Dependent& d : s.dependents) read.push_back(d.table);
    bool tables = true;
    for (std::string_view table : read) {
      auto t = db::table_exists(pool, table);
      if (!t) return std::unexpected(std::move(t.error()));
      tables = tables && *t;
    }
    if (tables) out.push_back(trigger_statement(s));
  }
  // Older bodies of these triggers ("TD<version>_<table>").
  for (const std::string& n : names) {
    if (wanted.contains(n) || n.size() < 4 || !n.starts_with("TD") || n[2] < '0' || n[2] > '9') continue;
    const size_t under = n.find('_');
    if (under == std::string::npos || n.find_first_not_of("0123456789", 2) != under) continue;
    out.push_back("DROP TRIGGER " + n);
  }
  // Days kept by the older bodies' rules are worked out again.
  if (!out.empty() && !*marks) out.emplace_back("INSERT INTO TOTAIS_DIA_ALTERADOS (DIA) VALUES (NULL)");
  return out;
}

std::expected<void, std::string> ensure_day_totals_schema(const db::DbPool& pool) {
  static db::SchemaOnce ready;
  return ready.run(pool, [&]() -> std::expected<void, std::string> {
    auto statements = missing_day_totals_statements(pool);
    if (!statements) return std::unexpected(std::move(statements.error()));
    if (statements->empty()) return {};
    if (auto r = db::run_schema_owner_first(pool, *statements); !r) return std::unexpected(r.error().text());
    return {};
  });
}

void register_day_totals_schema_function() {
  db::process_schema_registry().add("ensure_day_totals_schema",
                                    [](const db::DbPool& pool) { return ensure_day_totals_schema(pool); });
}

}  // namespace qv::db
