/*
 * Builds the constant list of CFOP codes and answers lookups on it. Each row passes through a
 * compile-time function that derives kind and scope from the first digit and turns a string of
 * letters into flags, so a malformed first digit or flag stops the build instead of reaching a
 * document. A second, shorter array holds the codes allowed on an NFC-e. The accessors hand out
 * read-only views of both arrays, and the lookup reduces its input to digits before scanning the
 * rows. Nothing here changes at run time, so no call has to come before another.
 */
#include "fiscal/catalogue/fiscal_cfop_rules.hpp"

#include <array>

#include "common/text.hpp"

namespace qv::fiscal {

namespace {

// Kind and scope follow from the first digit; the flags are letters:
// C NFC-e, D return, S ST, B bonus, T transfer, X exclusive IBS/CBS.
consteval CfopEntry cfop(std::string_view code, std::string_view title, std::string_view description,
                         std::string_view flags) {
  // Fills the first five members by position, in the order CfopEntry declares them. All five are
  // string views, so swapping two of them in the struct would still compile and put the texts in
  // the wrong fields. Kind and scope start empty and are set by the switch below. The members not
  // listed keep the defaults of the struct: nfe is true and the other flags are false. No flag
  // letter touches nfe, so it stays true in every row.
  CfopEntry e{code, title, description, "", ""};
  // Looks at the first character alone. The rest of the code is taken as typed in the row, and it
  // has to be exactly four digits for find_builtin_cfop to match it, since that compares the whole
  // text.
  switch (code[0]) {
    // Exits. The digit gives the direction and the reach of the operation together, so a row never
    // states them itself and cannot contradict its own code: 5102 becomes "S" with "INTERNO", and
    // 6102 becomes "S" with "INTERESTADUAL".
    case '5': e.kind = "S"; e.scope = "INTERNO"; break;
    case '6': e.kind = "S"; e.scope = "INTERESTADUAL"; break;
    case '7': e.kind = "S"; e.scope = "EXTERIOR"; break;
    // Entries use the same three scopes in the same order, four digits below their exit
    // counterparts: 1 pairs with 5, 2 with 6 and 3 with 7. So 2403 becomes "E" with
    // "INTERESTADUAL". The digit changes in align_cfop_direction and convert_purchase_cfop rest on
    // the same pairing, so these cases have to agree with them.
    case '1': e.kind = "E"; e.scope = "INTERNO"; break;
    case '2': e.kind = "E"; e.scope = "INTERESTADUAL"; break;
    case '3': e.kind = "E"; e.scope = "EXTERIOR"; break;
    // A throw cannot be part of a constant expression, and a consteval function has to produce
    // one. Reaching this line therefore makes the build fail at the offending row, and nothing is
    // thrown at run time. A row typed as 4102 would stop here.
    default: throw "CFOP fora das faixas 1-3 e 5-7";
  }
  // Each letter only switches a flag on, so the order of the letters and a repeated letter make no
  // difference: "DX" and "XD" give the same entry. An empty string runs the loop zero times and
  // leaves every optional flag false, as in the rows for 5927 and 5929.
  for (char f : flags) {
    switch (f) {
      // This flag describes the entry to whoever reads the list. The rules decide through
      // nfce_cfops instead, which is the separate array kNfceCfops below. The nine rows carrying
      // this letter are the same nine codes as in that array, and nothing at compile time compares
      // the two, so a code added to or taken from one has to be changed in the other as well.
      case 'C': e.nfce = true; break;
      // On a return (fin_nfe 4) this flag decides two things. resolve_cfop keeps the item's own
      // code only when the flag is set, and validate_cfop reports an error for a listed code
      // without it. With 5202 the code is kept and accepted, while 5102 is replaced by the first
      // and refused by the second.
      case 'D': e.devolucao = true; break;
      // validate_cfop compares this flag with the item's ICMS code. A flagged CFOP on an item
      // without an ST code gives a warning: 5405 with CST 00 does. The opposite case is narrower
      // and warns only for 5102 and 6102 on a normal document (fin_nfe 1). Neither case makes the
      // CFOP invalid.
      case 'S': e.st = true; break;
      // In the table this letter comes together with X in every row that has it, the endings 910
      // and 911, such as 5910 and 2910.
      case 'B': e.bonificacao = true; break;
      // A transfer can carry other marks too. 5208 and 5209 are "DT", so they count as returns
      // when fin_nfe is 4, and 5409 is "ST", so it also takes part in the tax substitution check.
      // The flags are independent of each other, and a row lists every one that applies.
      case 'T': e.transferencia = true; break;
      // Here the missing letter is what has an effect: for a company exclusive to IBS/CBS,
      // validate_cfop reports an error on a listed code without it. No row in the table has both S
      // and X, so every ST code is refused there, 5405 among them, while 5102 passes this check. A
      // new row left without the letter would be refused in the same way.
      case 'X': e.exc_ibs_cbs = true; break;
      // Stops the build in the same way as a wrong first digit. Letters are case-sensitive, so a
      // lower-case "x" ends here as well, and a mistyped flag cannot be silently ignored.
      default: throw "marca de CFOP desconhecida";
    }
  }
  // The entry holds views and not text of its own. That works because the rows pass string
  // literals, which live as long as the program. A row built from a temporary string would leave
  // its views dangling.
  return e;
}

// The table is the program's own data: built at compile time, read by every
// NF-e item, never changed.
constexpr std::array kCfops = {
    cfop("5101", "Venda de produção do estabelecimento",
         "Venda interna de produto fabricado ou produzido pelo próprio estabelecimento.", "CX"),
    cfop("5102", "Venda de mercadoria adquirida ou recebida de terceiros",
         "Venda interna de mercadoria adquirida para comercialização (revenda padrão no varejo/atacado).", "CX"),
    cfop("5103", "Venda de produção efetuada fora do estabelecimento",
         "Venda interna de produção própria realizada fora do estabelecimento, como em feiras ou veículos.", "CX"),
    cfop("5104", "Venda de mercadoria adquirida de terceiros fora do estabelecimento",
         "Venda interna de mercadoria de terceiros realizada fora do estabelecimento, como em feiras ou veículos.", "CX"),
    cfop("5115", "Venda de mercadoria adquirida recebida anteriormente em consignação",
         "Venda interna de mercadoria que havia sido recebida anteriormente em consignação mercantil.", "CX"),
    cfop("5116", "Venda de produção originada de encomenda para entrega futura",
         "Venda interna de produção própria cuja entrega ocorre depois do faturamento antecipado.", "X"),
    cfop("5117", "Venda de mercadoria adquirida originada de encomenda para entrega futura",
         "Venda interna de mercadoria de terceiros cuja entrega ocorre depois do faturamento antecipado.", "X"),
    cfop("5151", "Transferência de produção do estabelecimento",
         "Transferência interna de produto fabricado para outro estabelecimento da mesma empresa.", "TX"),
    cfop("5152", "Transferência de mercadoria adquirida ou recebida de terceiros",
         "Transferência interna de mercadoria de revenda para outro estabelecimento da mesma empresa.", "TX"),
    cfop("5201", "Devolução de compra para industrialização",
         "Devolução interna ao fornecedor de insumo comprado para industrialização.", "DX"),
    cfop("5202", "Devolução de compra para comercialização",
         "Devolução interna ao fornecedor de mercadoria comprada para revenda.", "DX"),
    cfop("5208", "Devolução de mercadoria recebida em transferência para industrialização",
         "Devolução interna de insumo recebido em transferência de outro estabelecimento da empresa.", "DT"),
    cfop("5209", "Devolução de mercadoria recebida em transferência para comercialização",
         "Devolução interna de mercadoria de revenda recebida em transferência de outro estabelecimento.", "DT"),
    cfop("5210", "Devolução de compra para utilização na prestação de serviço",
         "Devolução interna ao fornecedor de material comprado para uso na prestação de serviço.", "DX"),
    cfop("5401", "Venda de produção do estabelecimento sujeita a ICMS-ST",
         "Venda interna de produção própria em que o estabelecimento retém o ICMS por substituição tributária.", "S"),
    cfop("5403", "Venda de mercadoria adquirida de terceiros sujeita a ICMS-ST (substituto)",
         "Venda interna de mercadoria de terceiros em que o vendedor retém o ICMS-ST como contribuinte substituto.", "S"),
    cfop("5405", "Venda de mercadoria adquirida de terceiros sujeita a ICMS-ST (substituído)",
         "Venda interna no varejo/atacado de mercadoria cujo ICMS-ST já foi retido anteriormente (permitido na NFC-e).", "CS"),
    cfop("5409", "Transferência de mercadoria adquirida de terceiros sujeita a ICMS-ST",
         "Transferência interna entre estabelecimentos da empresa de mercadoria sob substituição tributária.", "ST"),
    cfop("5411", "Devolução de compra para comercialização sujeita a ICMS-ST",
         "Devolução interna ao fornecedor de mercadoria de revenda comprada com substituição tributária.", "DS"),
    cfop("5412", "Devolução de bem do ativo imobilizado sujeito a ICMS-ST",
         "Devolução interna ao fornecedor de bem do ativo imobilizado comprado com substituição tributária.", "DS"),
    cfop("5413", "Devolução de mercadoria destinada ao uso ou consumo sujeita a ICMS-ST",
         "Devolução interna ao fornecedor de material de uso ou consumo comprado com ICMS-ST.", "DS"),
    cfop("5551", "Venda de bem do ativo imobilizado",
         "Venda interna de bem que fazia parte do ativo imobilizado do estabelecimento.", "X"),
    cfop("5553", "Devolução de compra de bem para o ativo imobilizado",
         "Devolução interna ao fornecedor de bem comprado para o ativo imobilizado.", "DX"),
    cfop("5556", "Devolução de compra de material de uso ou consumo",
         "Devolução interna ao fornecedor de material comprado para uso ou consumo.", "DX"),
    cfop("5656", "Venda de combustível ou lubrificante adquirido de terceiros a consumidor final",
         "Venda interna de combustível ou lubrificante a consumidor/usuário final (permitido na NFC-e).", "CS"),
    cfop("5667", "Venda de combustível ou lubrificante a consumidor estabelecido em outra UF",
         "Venda de combustível ou lubrificante a consumidor de outro estado abastecido aqui (permitido na NFC-e).", "CS"),
    cfop("5901", "Remessa para industrialização por encomenda",
         "Remessa interna de insumos a outra empresa que fará a industrialização por encomenda.", "X"),
    cfop("5908", "Remessa de bem por conta de contrato de comodato",
         "Remessa interna de bem cedido em comodato, empréstimo gratuito com devolução posterior.", "X"),
    cfop("5909", "Retorno de bem recebido por conta de contrato de comodato",
         "Devolução interna ao proprietário de bem que havia sido recebido em comodato.", "X"),
    cfop("5910", "Remessa em bonificação, doação ou brinde",
         "Saída interna gratuita de mercadoria dada como bonificação, doação ou brinde.", "BX"),
    cfop("5911", "Remessa de amostra grátis",
         "Saída interna gratuita de amostra de produto destinada à divulgação.", "BX"),
    cfop("5912", "Remessa de mercadoria ou bem para demonstração",
         "Remessa interna de mercadoria ou bem para exposição ou teste, com retorno previsto.", "X"),
    cfop("5915", "Remessa de mercadoria ou bem para conserto ou reparo",
         "Remessa interna de mercadoria ou bem a terceiro para conserto ou reparo, com retorno previsto.", "X"),
    cfop("5916", "Retorno de mercadoria ou bem recebido para conserto ou reparo",
         "Devolução interna ao cliente de mercadoria ou bem que foi recebido para conserto ou reparo.", "X"),
    cfop("5917", "Remessa de mercadoria em consignação mercantil",
         "Remessa interna de mercadoria a consignatário, que pagará apenas o que vender.", "X"),
    cfop("5922", "Lançamento efetuado a título de simples faturamento (entrega futura)",
         "Faturamento interno antecipado de venda cuja mercadoria será entregue depois.", "X"),
    cfop("5927", "Lançamento efetuado a título de baixa de estoque por perda, roubo ou deterioração",
         "Baixa de estoque de mercadoria perdida, roubada, deteriorada ou vencida, sem destinatário.", ""),
    cfop("5929", "Lançamento efetuado em decorrência de emissão de documento fiscal relativo a operação registrada em NFC-e/ECF",
         "NF-e emitida acobertando operação já registrada em cupom/NFC-e.", ""),
    cfop("5933", "Prestação de serviço tributado pelo ISSQN",
         "Nota fiscal conjugada com prestação de serviço sujeito ao ISSQN (permitido em NFC-e conjugada).", "CX"),
    cfop("5949", "Outra saída de mercadoria ou prestação de serviço não especificada",
         "Saída interna de mercadoria ou serviço que não se enquadra em nenhum outro CFOP.", "X"),
    cfop("6101", "Venda de produção do estabelecimento (Interestadual)",
         "Venda de produção própria a destinatário localizado em outro estado.", "X"),
    cfop("6102", "Venda de mercadoria adquirida ou recebida de terceiros (Interestadual)",
         "Venda de mercadoria de terceiros (revenda) a destinatário localizado em outro estado.", "X"),
    cfop("6107", "Venda de produção do estabelecimento destinada a não contribuinte",
         "Venda de produção própria a consumidor não contribuinte do ICMS localizado em outro estado.", "X"),
    cfop("6108", "Venda de mercadoria adquirida de terceiros destinada a não contribuinte",
         "Venda interestadual de revenda para consumidor final não contribuinte (DIFAL / e-commerce).", "X"),
    cfop("6116", "Venda de produção originada de encomenda para entrega futura (Interestadual)",
         "Venda interestadual de produção própria cuja entrega ocorre depois do faturamento antecipado.", "X"),
    cfop("6117", "Venda de mercadoria adquirida originada de encomenda para entrega futura (Interestadual)",
         "Venda interestadual de mercadoria de terceiros cuja entrega ocorre depois do faturamento antecipado.", "X"),
    cfop("6151", "Transferência de produção do estabelecimento (Interestadual)",
         "Transferência de produto fabricado para estabelecimento da mesma empresa em outro estado.", "TX"),
    cfop("6152", "Transferência de mercadoria adquirida de terceiros (Interestadual)",
         "Transferência de mercadoria de revenda para estabelecimento da mesma empresa em outro estado.", "TX"),
    cfop("6201", "Devolução de compra para industrialização (Interestadual)",
         "Devolução ao fornecedor de outro estado de insumo comprado para industrialização.", "DX"),
    cfop("6202", "Devolução de compra para comercialização (Interestadual)",
         "Devolução ao fornecedor de outro estado de mercadoria comprada para revenda.", "DX"),
    cfop("6210", "Devolução de compra para prestação de serviço (Interestadual)",
         "Devolução ao fornecedor de outro estado de material comprado para a prestação de serviço.", "DX"),
    cfop("6401", "Venda de produção do estabelecimento sujeita a ICMS-ST (Interestadual)",
         "Venda interestadual de produção própria com retenção do ICMS-ST pelo estabelecimento.", "S"),
    cfop("6403", "Venda de mercadoria adquirida de terceiros sujeita a ICMS-ST (substituto)",
         "Venda interestadual de mercadoria de terceiros com retenção do ICMS-ST pelo contribuinte substituto.", "S"),
    cfop("6404", "Venda de mercadoria sujeita a ICMS-ST cujo imposto já tenha sido retido",
         "Venda interestadual de mercadoria cujo ICMS-ST já foi recolhido ou retido anteriormente.", "S"),
    cfop("6409", "Transferência de mercadoria sujeita a ICMS-ST (Interestadual)",
         "Transferência para outro estado, entre estabelecimentos da empresa, sob substituição tributária.", "ST"),
    cfop("6411", "Devolução de compra para comercialização sujeita a ICMS-ST (Interestadual)",
         "Devolução ao fornecedor de outro estado de mercadoria de revenda comprada com ICMS-ST.", "DS"),
    cfop("6551", "Venda de bem do ativo imobilizado (Interestadual)",
         "Venda a destinatário de outro estado de bem do ativo imobilizado do estabelecimento.", "X"),
    cfop("6553", "Devolução de compra de bem para o ativo imobilizado (Interestadual)",
         "Devolução ao fornecedor de outro estado de bem comprado para o ativo imobilizado.", "DX"),
    cfop("6556", "Devolução de compra de material de uso ou consumo (Interestadual)",
         "Devolução ao fornecedor de outro estado de material comprado para uso ou consumo.", "DX"),
    cfop("6908", "Remessa de bem por conta de contrato de comodato (Interestadual)",
         "Remessa para outro estado de bem cedido em comodato, com devolução posterior.", "X"),
    cfop("6909", "Retorno de bem recebido em comodato (Interestadual)",
         "Devolução ao proprietário de outro estado de bem que havia sido recebido em comodato.", "X"),
    cfop("6910", "Remessa em bonificação, doação ou brinde (Interestadual)",
         "Saída gratuita para outro estado de mercadoria dada como bonificação, doação ou brinde.", "BX"),
    cfop("6911", "Remessa de amostra grátis (Interestadual)",
         "Saída gratuita para outro estado de amostra de produto destinada à divulgação.", "BX"),
    cfop("6912", "Remessa de mercadoria ou bem para demonstração (Interestadual)",
         "Remessa para outro estado de mercadoria ou bem para exposição ou teste, com retorno previsto.", "X"),
    cfop("6915", "Remessa de mercadoria ou bem para conserto ou reparo (Interestadual)",
         "Remessa a terceiro de outro estado de mercadoria ou bem para conserto ou reparo.", "X"),
    cfop("6916", "Retorno de mercadoria ou bem recebido para conserto (Interestadual)",
         "Devolução ao cliente de outro estado de mercadoria ou bem recebido para conserto ou reparo.", "X"),
    cfop("6922", "Simples faturamento decorrente de venda para entrega futura (Interestadual)",
         "Faturamento antecipado para outro estado de venda cuja mercadoria será entregue depois.", "X"),
    cfop("6933", "Prestação de serviço tributado pelo ISSQN (Interestadual)",
         "Prestação de serviço sujeito ao ISSQN a tomador localizado em outro estado.", "X"),
    cfop("6949", "Outra saída de mercadoria ou serviço não especificada (Interestadual)",
         "Saída para outro estado de mercadoria ou serviço que não se enquadra em outro CFOP.", "X"),
    cfop("7101", "Venda de produção do estabelecimento (Exportação)",
         "Exportação de produto fabricado ou produzido pelo próprio estabelecimento.", "X"),
    cfop("7102", "Venda de mercadoria adquirida ou recebida de terceiros (Exportação)",
         "Exportação de mercadoria adquirida ou recebida de terceiros.", "X"),
    cfop("7201", "Devolução de compra para industrialização (Exterior)",
         "Devolução a fornecedor do exterior de insumo importado para industrialização.", "DX"),
    cfop("7202", "Devolução de compra para comercialização (Exterior)",
         "Devolução a fornecedor do exterior de mercadoria importada para revenda.", "DX"),
    cfop("7949", "Outra saída de mercadoria ou serviço não especificada (Exterior)",
         "Saída para o exterior de mercadoria ou serviço que não se enquadra em outro CFOP.", "X"),
    cfop("1101", "Compra para industrialização ou produção rural",
         "Entrada interna de insumo ou matéria-prima comprada para industrialização ou produção rural.", "X"),
    cfop("1102", "Compra para comercialização",
         "Entrada interna de mercadoria comprada para revenda.", "X"),
    cfop("1152", "Transferência para comercialização",
         "Entrada interna de mercadoria de revenda transferida de outro estabelecimento da empresa.", "TX"),
    cfop("1201", "Devolução de venda de produção do estabelecimento",
         "Entrada interna de produção própria devolvida pelo cliente.", "DX"),
    cfop("1202", "Devolução de venda de mercadoria adquirida ou recebida de terceiros",
         "Entrada interna referente à devolução ou troca de mercadoria vendida no varejo/PDV.", "DX"),
    cfop("1401", "Compra para industrialização sujeita a ICMS-ST",
         "Entrada interna de insumo para industrialização comprado com ICMS por substituição tributária.", "S"),
    cfop("1403", "Compra para comercialização em operação sujeita a ICMS-ST",
         "Entrada interna de mercadoria comprada para revenda com ICMS-ST retido pelo fornecedor.", "S"),
    cfop("1407", "Compra de mercadoria para uso ou consumo sujeita a ICMS-ST",
         "Entrada interna de material de uso ou consumo comprado com ICMS-ST retido.", "S"),
    cfop("1409", "Transferência para comercialização sujeita a ICMS-ST",
         "Entrada interna de mercadoria com ICMS-ST transferida de outro estabelecimento da empresa.", "ST"),
    cfop("1410", "Devolução de venda de produção sujeita a ICMS-ST",
         "Entrada interna de produção própria com ICMS-ST devolvida pelo cliente.", "DS"),
    cfop("1411", "Devolução de venda de mercadoria adquirida de terceiros sujeita a ICMS-ST",
         "Entrada interna de mercadoria de revenda com ICMS-ST devolvida pelo cliente.", "DS"),
    cfop("1551", "Compra de bem para o ativo imobilizado",
         "Entrada interna de bem comprado para o ativo imobilizado.", "X"),
    cfop("1556", "Compra de material para uso ou consumo",
         "Entrada interna de material comprado para uso ou consumo do estabelecimento.", "X"),
    cfop("1652", "Compra de combustível ou lubrificante para comercialização",
         "Entrada interna de combustível ou lubrificante comprado para revenda.", "S"),
    cfop("1910", "Entrada de bonificação, doação ou brinde",
         "Entrada interna gratuita de mercadoria recebida como bonificação, doação ou brinde.", "BX"),
    cfop("1915", "Entrada de mercadoria ou bem recebido para conserto ou reparo",
         "Entrada interna de mercadoria ou bem de cliente recebido para conserto ou reparo.", "X"),
    cfop("1916", "Retorno de mercadoria ou bem remetido para conserto ou reparo",
         "Volta ao estabelecimento de mercadoria ou bem que havia sido remetido para conserto ou reparo.", "X"),
    cfop("1922", "Lançamento efetuado a título de simples faturamento (entrega futura)",
         "Registro interno de compra faturada antecipadamente, com entrega da mercadoria posterior.", "X"),
    cfop("1949", "Outra entrada de mercadoria ou prestação de serviço não especificada",
         "Entrada interna genérica não classificada em outro CFOP.", "X"),
    cfop("2101", "Compra para industrialização ou produção rural (Interestadual)",
         "Entrada de outro estado de insumo comprado para industrialização ou produção rural.", "X"),
    cfop("2102", "Compra para comercialização (Interestadual)",
         "Entrada de outro estado de mercadoria comprada para revenda.", "X"),
    cfop("2152", "Transferência para comercialização (Interestadual)",
         "Entrada de mercadoria de revenda transferida de estabelecimento da empresa em outro estado.", "TX"),
    cfop("2201", "Devolução de venda de produção do estabelecimento (Interestadual)",
         "Entrada de produção própria devolvida por cliente de outro estado.", "DX"),
    cfop("2202", "Devolução de venda de mercadoria adquirida de terceiros (Interestadual)",
         "Entrada de mercadoria de revenda devolvida por cliente de outro estado.", "DX"),
    cfop("2403", "Compra para comercialização sujeita a ICMS-ST (Interestadual)",
         "Entrada de outro estado de mercadoria comprada para revenda com ICMS-ST retido.", "S"),
    cfop("2407", "Compra para uso ou consumo sujeita a ICMS-ST (Interestadual)",
         "Entrada de outro estado de material de uso ou consumo comprado com ICMS-ST.", "S"),
    cfop("2411", "Devolução de venda de mercadoria sujeita a ICMS-ST (Interestadual)",
         "Entrada de mercadoria com ICMS-ST devolvida por cliente de outro estado.", "DS"),
    cfop("2551", "Compra de bem para o ativo imobilizado (Interestadual)",
         "Entrada de outro estado de bem comprado para o ativo imobilizado.", "X"),
    cfop("2556", "Compra de material para uso ou consumo (Interestadual)",
         "Entrada de outro estado de material comprado para uso ou consumo.", "X"),
    cfop("2910", "Entrada de bonificação, doação ou brinde (Interestadual)",
         "Entrada gratuita de outro estado de mercadoria recebida como bonificação, doação ou brinde.", "BX"),
    cfop("2915", "Entrada de mercadoria ou bem recebido para conserto (Interestadual)",
         "Entrada de mercadoria ou bem de cliente de outro estado recebido para conserto ou reparo.", "X"),
    cfop("2916", "Retorno de mercadoria remetida para conserto (Interestadual)",
         "Volta de mercadoria ou bem que havia sido remetido para conserto em outro estado.", "X"),
    cfop("2949", "Outra entrada de mercadoria ou serviço não especificada (Interestadual)",
         "Entrada de outro estado de mercadoria ou serviço que não se enquadra em outro CFOP.", "X"),
    cfop("3101", "Compra para industrialização (Importação)",
         "Importação de insumo ou matéria-prima para industrialização.", "X"),
    cfop("3102", "Compra para comercialização (Importação)",
         "Importação de mercadoria para revenda.", "X"),
    cfop("3201", "Devolução de venda de produção do estabelecimento (Exterior)",
         "Entrada de produção própria exportada e devolvida por cliente do exterior.", "DX"),
    cfop("3202", "Devolução de venda de mercadoria adquirida de terceiros (Exterior)",
         "Entrada de mercadoria de revenda exportada e devolvida por cliente do exterior.", "DX"),
    cfop("3551", "Compra de bem para o ativo imobilizado (Importação)",
         "Importação de bem para o ativo imobilizado.", "X"),
    cfop("3556", "Compra de material para uso ou consumo (Importação)",
         "Importação de material para uso ou consumo.", "X"),
    cfop("3949", "Outra entrada de mercadoria ou serviço não especificada (Importação)",
         "Entrada do exterior de mercadoria ou serviço que não se enquadra em outro CFOP.", "X"),
};
// The array takes its size from the rows, so this is what notices a row lost or added by accident.
// Adding a code on purpose means raising the number here too: one more row makes 115 and the build
// stops until both agree. It counts rows and does not compare them, so a code typed twice in place
// of another would still pass.
static_assert(kCfops.size() == 114);

// The order is visible to the user, because validate_cfop joins the codes into its error message
// as they stand here. The size is written out: a tenth code without raising it does not compile,
// while removing one without lowering it leaves an empty text at the end, which would show up in
// that message. 5102 and 5405 have to stay, since resolve_cfop falls back to them for an NFC-e and
// expects them to be accepted.
constexpr std::array<std::string_view, 9> kNfceCfops = {"5101", "5102", "5103", "5104", "5115",
                                                        "5405", "5656", "5667", "5933"};

}  // namespace

// Converts the array to a span without copying a row. The array has static storage, so the span
// and the texts its entries point to stay valid for the whole run, and any number of threads may
// read them at once. Callers see the rows in the order they are written above, which is not
// numeric order.
std::span<const CfopEntry> builtin_cfop_list() { return kCfops; }

// The test for an allowed code and the list printed in the error message both read this span, so
// the message names exactly the codes that the test accepts. As with the full list, nothing is
// copied and the view never expires.
std::span<const std::string_view> nfce_cfops() { return kNfceCfops; }

std::optional<CfopEntry> find_builtin_cfop(std::string_view text) {
  // Punctuation and blanks around or inside the code do not matter: "5.102" and " 5102 " both
  // become "5102". Letters are dropped as well, so "CFOP 6102" finds 6102. The digits are kept in
  // a string of their own for the comparisons below, and the caller's text is left as it was.
  const std::string d = common::digits_only(text);
  // Counts the digits after the clean-up, not the characters received. Empty text, "510" and
  // "51022" all leave here with no entry, and nothing is padded or cut to make it fit. Callers
  // therefore get the same answer for a malformed code as for an unknown one. validate_cfop tells
  // them apart by testing the length itself before it calls this.
  if (d.size() != 4) return std::nullopt;
  // Goes through the rows one by one because they are not sorted by code: the exits come first, so
  // 7949 stands before 1101, and a binary search would miss rows. At 114 short comparisons the
  // scan costs little. The first match is returned as a copy of the entry, so if a code were ever
  // listed twice the earlier row would win.
  for (const auto& e : kCfops)
    if (e.code == d) return e;
  // Four digits that are not in the list, such as 5999, are an ordinary result and not a failure.
  // validate_cfop turns it into a warning that asks for a check against the official table.
  // resolve_cfop treats the code as not being a return, so it keeps it on a normal document but
  // replaces it when fin_nfe is 4.
  return std::nullopt;
}

}  // namespace qv::fiscal
