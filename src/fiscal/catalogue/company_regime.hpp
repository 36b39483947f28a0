#pragma once
// The company's tax regime and state, as the tax suggestions and the cBenef
// search need them.

#include <string>

namespace qv::db {
class DbPool;
}

namespace qv::fiscal {

struct CompanyRegimeUf {
  std::string regime;  // "SIMPLES_NACIONAL" when not set
  std::string uf;      // upper case; "SP" when not set
};

// From EMPRESA_FISCAL row 1; never fails: a missing row, table or database
// gives the defaults.
CompanyRegimeUf company_regime_uf(const db::DbPool& pool);

}  // namespace qv::fiscal
