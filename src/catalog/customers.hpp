#pragma once
// The customer file (CLIENTES): list, searches, the duplicate check before
// the form saves, create and update from camelCase, snake_case or column-name
// keys, delete, and a customer's sales and receivables.

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "db/db_value.hpp"
#include "db/pool.hpp"

namespace qv::catalog {

using json = nlohmann::json;

// One optional column of a customer insert or update.
struct CustomerColumn {
  std::string_view name;
  std::string_view placeholder;  // "?" or "CAST(? AS DATE)"
  db::Param value;
};

// The optional columns the payload names, in the fixed order of the form;
// a column whose keys are all absent is left out (the update keeps it).
std::vector<CustomerColumn> customer_extra_columns(const json& payload);

using CustomerResult = std::expected<json, std::string>;

// Every customer by name; with "limit" (and "offset", "status" "ativos" or
// "inativos") one page of them as common::list_page_reply gives it, with the
// count of the whole filtered register. The search pages the same way when
// its payload is an object with "term" and "limit".
CustomerResult customers_list(const db::DbPool& pool, const json& payload = nullptr);
// Names matched without accents or case; code, document, contact and phones
// as typed.
CustomerResult customers_search(const db::DbPool& pool, const json& payload);
CustomerResult customers_search_compact(const db::DbPool& pool, const json& payload);
// {ID, NOME, TIPO "CLIENTE"} rows for the shell's merged entity search, the
// name matched without accents or case.
CustomerResult customers_search_entities(const db::DbPool& pool, const json& payload);
// true when another customer has the same document or contact digits.
CustomerResult customers_check(const db::DbPool& pool, const json& payload);
// [{ID, NOME}]
CustomerResult customers_create(const db::DbPool& pool, const json& payload);
CustomerResult customers_update(const db::DbPool& pool, const json& payload);
CustomerResult customers_delete(const db::DbPool& pool, const json& payload);
// Sales and receivables of the customer, newest first.
CustomerResult customers_sales(const db::DbPool& pool, const json& payload);

}  // namespace qv::catalog
