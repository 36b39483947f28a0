#pragma once
// The upgrade runner's names for the schema steps of the sale's rules: the
// sellers and commissions, the credit ledger and the finance terms storage.

namespace qv::sales {

void register_sale_rules_schema_functions();

}  // namespace qv::sales
