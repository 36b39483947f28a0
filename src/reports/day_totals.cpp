#include "reports/day_totals.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>

#include <fmt/format.h>

#include "db/catalogue_snapshot.hpp"
#include "db/schema_probe.hpp"
#include "db/schema_registry.hpp"
#include "db/transaction.hpp"

namespace qv::reports {

namespace {

using Day = std::chrono::sys_days;

constexpr std::string_view kKeptTable =
    "CREATE TABLE TOTAIS_DIA (RELATORIO VARCHAR(20) NOT NULL, VARIANTE VARCHAR(120) NOT NULL, DIA DATE NOT NULL, "
    "F1 DOUBLE PRECISION, F2 DOUBLE PRECISION, F3 DOUBLE PRECISION, F4 DOUBLE PRECISION, F5 DOUBLE PRECISION, "
    "F6 DOUBLE PRECISION, F7 DOUBLE PRECISION, F8 DOUBLE PRECISION, F9 DOUBLE PRECISION, F10 DOUBLE PRECISION, "
    "F11 DOUBLE PRECISION, F12 DOUBLE PRECISION, F13 DOUBLE PRECISION, CONSTRAINT PK_TOTAIS_DIA PRIMARY KEY (RELATORIO, VARIANTE, DIA))";
// A day whose kept rows are stale; no day at all means every day.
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
      "BEGIN\n"
      "  IF (NOT DELETING) THEN D_NOVO = {};\n"
      "  IF (NOT INSERTING) THEN D_VELHO = {};\n"
      "  IF (D_NOVO < CURRENT_DATE) THEN INSERT INTO TOTAIS_DIA_ALTERADOS (DIA) VALUES (:D_NOVO);\n"
      "  IF (D_VELHO < CURRENT_DATE AND D_VELHO IS DISTINCT FROM D_NOVO) THEN\n"
      "    INSERT INTO TOTAIS_DIA_ALTERADOS (DIA) VALUES (:D_VELHO);\n",
      trigger_name(s.table), s.table, with_row(s.day, "NEW"), with_row(s.day, "OLD"));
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

db::ClientResult<std::map<Day, Figures>> work_out(db::Tx& tx, const DayTotalsSpec& spec, const Run& run) {
  std::map<Day, Figures> out;
  if (spec.per_day_figures) {
    auto days = spec.per_day_figures(tx, iso(run.from), run.to ? iso(*run.to) : std::string());
    if (!days) return std::unexpected(std::move(days.error()));
    for (auto& [text, f] : *days) {
      const auto day = parse_day(text);
      if (!day) continue;
      f.resize(spec.figures, 0.0);
      add_into(out.try_emplace(*day, Figures(spec.figures, 0.0)).first->second, f);
    }
    return out;
  }
  const DayStatement s = spec.per_day(iso(run.from), run.to ? iso(*run.to) : std::string());
  auto rows = tx.query(s.sql, s.params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const auto& row : *rows) {
    if (row.empty()) continue;
    const auto day = day_of(row[0].value);
    if (!day) continue;
    Figures f(spec.figures, 0.0);
    for (size_t i = 0; i < spec.figures && i + 1 < row.size(); ++i) f[i] = figure_of(row[i + 1].value);
    add_into(out.try_emplace(*day, Figures(spec.figures, 0.0)).first->second, f);
  }
  return out;
}

std::string figure_columns(size_t n, std::string_view prefix = "") {
  std::string out;
  for (size_t i = 1; i <= n; ++i) out += fmt::format("{}{}F{}", i > 1 ? ", " : "", prefix, i);
  return out;
}

// Stores the closed days worked out, after clearing the marked ones of
// every report: nothing at all when another writer came first.
db::ClientResult<void> store(db::Tx& tx, const DayTotalsSpec& spec, bool every_day_marked,
                             const std::set<Day>& marked, const std::map<Day, Figures>& days) {
  if (days.empty() && marked.empty() && !every_day_marked) return {};
  if (auto r = tx.exec("SAVEPOINT TOTAIS_DIA_GRAVACAO"); !r) return r;
  const auto stored = [&]() -> db::ClientResult<void> {
    if (auto r = tx.exec("UPDATE TOTAIS_DIA_VEZ SET N = N + 1 WHERE ID = 1"); !r) return r;
    if (every_day_marked) {
      if (auto r = tx.exec("DELETE FROM TOTAIS_DIA"); !r) return r;
      if (auto r = tx.exec("DELETE FROM TOTAIS_DIA_ALTERADOS"); !r) return r;
    } else {
      for (const Day d : marked) {
        const db::Param p[] = {iso(d)};
        if (auto r = tx.exec("DELETE FROM TOTAIS_DIA WHERE DIA = CAST(? AS DATE)", p); !r) return r;
        if (auto r = tx.exec("DELETE FROM TOTAIS_DIA_ALTERADOS WHERE DIA = CAST(? AS DATE)", p); !r) return r;
      }
    }
    std::string marks;
    for (size_t i = 0; i < spec.figures; ++i) marks += ", ?";
    const std::string insert = "INSERT INTO TOTAIS_DIA (RELATORIO, VARIANTE, DIA, " + figure_columns(spec.figures) +
                               ") VALUES (?, ?, CAST(? AS DATE)" + marks + ")";
    for (const auto& [day, f] : days) {
      std::vector<db::Param> p{std::string(spec.report), spec.variant, iso(day)};
      for (double v : f) p.emplace_back(v);
      if (auto r = tx.exec(insert, p); !r) return r;
    }
    return {};
  }();
  if (stored) return tx.exec("RELEASE SAVEPOINT TOTAIS_DIA_GRAVACAO");
  // Another writer's turn, or a row it stored meanwhile: this answer stands
  // on its own snapshot, and the next reader stores.
  return tx.exec("ROLLBACK TO SAVEPOINT TOTAIS_DIA_GRAVACAO");
}

}  // namespace

db::ClientResult<std::vector<double>> kept_day_figures(db::Tx& tx, const DayTotalsSpec& spec, const std::string& from,
                                                       const std::string& to) {
  Figures sum(spec.figures, 0.0);
  const auto first = parse_day(from);
  const auto last = to.empty() ? std::nullopt : parse_day(to);
  if (!first || (!to.empty() && !last) || spec.figures > kMaxDayFigures)
    return std::unexpected(db::ClientError::other("Período inválido."));
  auto today_row = tx.query_one("SELECT CURRENT_DATE FROM RDB$DATABASE");
  if (!today_row) return std::unexpected(std::move(today_row.error()));
  const auto today = *today_row && !(*today_row)->empty() ? day_of((**today_row)[0].value) : std::nullopt;
  if (!today) return std::unexpected(db::ClientError::other("Data do servidor ilegível."));
  // The last day that is kept: two days back.
  Day closed_end = *today - std::chrono::days{2};
  if (last && *last < closed_end) closed_end = *last;

  std::set<Day> marked;
  bool every_day_marked = false;
  std::map<Day, Figures> kept;
  if (*first <= closed_end) {
    const db::Param range[] = {iso(*first), iso(closed_end)};
    auto marks = tx.query(
        "SELECT DISTINCT DIA FROM TOTAIS_DIA_ALTERADOS WHERE DIA IS NULL OR DIA BETWEEN CAST(? AS DATE) AND CAST(? AS "
        "DATE)",
        range);
    // Without the kept tables (a database the schema step has not reached)
    // every day is worked out and nothing kept.
    if (!marks) {
      Figures whole(spec.figures, 0.0);
      auto worked = work_out(tx, spec, Run{*first, last});
      if (!worked) return std::unexpected(std::move(worked.error()));
      for (const auto& [day, f] : *worked) add_into(whole, f);
      return whole;
    }
    for (const auto& row : *marks) {
      if (row.empty() || std::holds_alternative<std::monostate>(row[0].value)) every_day_marked = true;
      else if (const auto d = day_of(row[0].value)) marked.insert(*d);
    }
    if (!every_day_marked) {
      const db::Param key[] = {std::string(spec.report), spec.variant, iso(*first), iso(closed_end)};
      auto rows = tx.query("SELECT DIA, " + figure_columns(spec.figures) +
                               " FROM TOTAIS_DIA WHERE RELATORIO = ? AND VARIANTE = ? AND DIA BETWEEN CAST(? AS DATE) "
                               "AND CAST(? AS DATE)",
                           key);
      if (!rows) return std::unexpected(std::move(rows.error()));
      for (const auto& row : *rows) {
        const auto d = row.empty() ? std::nullopt : day_of(row[0].value);
        if (!d || marked.contains(*d)) continue;
        Figures f(spec.figures, 0.0);
        for (size_t i = 0; i < spec.figures && i + 1 < row.size(); ++i) f[i] = figure_of(row[i + 1].value);
        kept.emplace(*d, std::move(f));
      }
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

  std::map<Day, Figures> to_keep;
  for (const Run& run : runs) {
    auto worked = work_out(tx, spec, run);
    if (!worked) return std::unexpected(std::move(worked.error()));
    for (const auto& [day, f] : *worked) add_into(sum, f);
    // Every closed day of the stretch is kept, with nothing in it too.
    for (Day d = run.from; d <= closed_end && (!run.to || d <= *run.to); d += std::chrono::days{1}) {
      const auto it = worked->find(d);
      Figures f = it == worked->end() ? Figures(spec.figures, 0.0) : it->second;
      if (!spec.keepable || spec.keepable(f)) to_keep.emplace(d, std::move(f));
    }
  }
  for (const auto& [day, f] : kept) add_into(sum, f);
  if (auto r = store(tx, spec, every_day_marked, marked, to_keep); !r) return std::unexpected(std::move(r.error()));
  return sum;
}

std::expected<std::vector<std::string>, std::string> missing_day_totals_statements(const db::DbPool& pool) {
  std::vector<std::string> out;
  if (auto r = db::add_table_if_missing(pool, out, "TOTAIS_DIA", kKeptTable); !r) return std::unexpected(r.error());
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

}  // namespace qv::reports
