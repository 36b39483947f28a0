// The offline copy of the online manual: every topic the help drawer can show.
// Loaded by the drawer on its first opening, never with the shell page.
// Topic texts describe only what the system offers today; each module's
// screens complete their topics as they are built.
(function () {
  'use strict';

  var BASE_URL = 'https://quintavelor.com.br/manual/';

  var HELP_KEY = 'Com a tela aberta, pressione <strong>Shift + F1</strong> ou o botão <strong>Ajuda da Tela</strong> para abrir este tópico.';
  var NO_BUTTON = 'Se o botão do módulo não aparece na barra lateral, o seu usuário não tem permissão para ele: peça ao administrador.';

  function moduleSteps(module, where) {
    return [
      'Na barra lateral, clique em <strong>' + module + '</strong>.',
      where,
      HELP_KEY
    ];
  }

  function releaseTopic(version) {
    return {
      key: 'novidades-' + version.replace(/\./g, '-'),
      title: 'Novidades da versão ' + version,
      route: 'Ajuda → Novidades → ' + version,
      lead: 'O que mudou na versão <strong>' + version + '</strong> do Quintavelor.',
      steps: [
        'Abra a ajuda com <strong>Shift + F1</strong> e procure por <code>novidades</code>.',
        'Escolha a versão que deseja consultar.',
        'Para a lista completa de mudanças, use o botão <strong>Abrir no Manual Online</strong>.'
      ],
      note: 'A versão instalada aparece no aviso de atualização da barra lateral quando há uma versão nova.'
    };
  }

  // [category, [key, title, route, lead, steps, note]...]
  var CATEGORIES = [
    ['Comece por aqui', [
      {
        key: 'novidades-1-0-37',
        title: 'Novidades da versão 1.0.37',
        route: 'Ajuda → Novidades → 1.0.37',
        lead: 'Nesta versão a tela principal reúne os módulos numa barra lateral e ganhou a <strong>ajuda da tela</strong>.',
        steps: [
          'Use a barra lateral para trocar de módulo sem perder o que estava aberto nos outros.',
          'Pressione <strong>Shift + F1</strong> em qualquer tela para abrir a ajuda do que está na sua frente.',
          'Quando houver versão nova, o aviso <strong>Atualização</strong> aparece na barra lateral.',
          'Ao fechar o programa, ele pode oferecer um backup antes de sair, se essa opção estiver ligada.'
        ],
        note: 'A ajuda funciona sem internet: o manual fica guardado no próprio programa.'
      },
      releaseTopic('1.0.36'), releaseTopic('1.0.35'), releaseTopic('1.0.34'), releaseTopic('1.0.33'),
      releaseTopic('1.0.32'), releaseTopic('1.0.31'), releaseTopic('1.0.30'), releaseTopic('1.0.29'),
      releaseTopic('1.0.26'), releaseTopic('1.0.23'), releaseTopic('1.0.22'),
      ['receber-os', 'Receber pagamento de OS', 'Ordens de Serviço → Receber',
        'Como registrar o pagamento de uma ordem de serviço na entrega ao cliente.',
        moduleSteps('Ordens de Serviço', 'Abra a ordem de serviço que será paga e escolha receber.'),
        NO_BUTTON],
      ['primeiro-acesso', 'Primeiro acesso', 'Tela de acesso → Primeiro acesso',
        'O que fazer na primeira vez que o Quintavelor é aberto neste computador.',
        ['Aguarde a tela de abertura preparar o banco de dados.', 'Entre com o usuário administrador.', 'Depois confira os dados da empresa em <strong>Gestão</strong>.'],
        'A tela de abertura mostra o andamento da preparação; não feche o programa enquanto ela trabalha.'],
      ['modulo-os', 'Módulo de Ordens de Serviço', 'Barra lateral → Ordens de Serviço',
        'Visão geral do módulo que acompanha os aparelhos e serviços recebidos dos clientes.',
        moduleSteps('Ordens de Serviço', 'Use as abas do módulo para ordens, agenda, histórico e configurações.'),
        NO_BUTTON],
      ['conexao-firebird', 'Conexão com o banco de dados', 'Abertura do programa → Banco de dados',
        'O Quintavelor guarda tudo num banco de dados Firebird, no servidor ou neste computador.',
        ['Ao abrir o programa, a tela de abertura conecta ao banco de dados.', 'Se a conexão falhar, o programa tenta de novo sozinho a cada minuto.', 'Nos terminais, confira o endereço do servidor na configuração de instalação.'],
        'Se o servidor estiver desligado, os terminais não conseguem vender: ligue o servidor primeiro.'],
      ['espaco-instalacao', 'Espaço em disco da instalação', 'Instalação → Espaço em disco',
        'O banco de dados e os backups ocupam espaço no disco do servidor.',
        ['Mantenha espaço livre no disco onde fica o banco de dados.', 'Guarde os backups numa pasta com espaço suficiente.', 'Apague backups antigos que já foram copiados para outro lugar.'],
        'Disco cheio impede gravar vendas e gerar backups.'],
      ['login', 'Entrar no sistema', 'Tela de acesso',
        'Cada operador entra com o seu próprio usuário e senha.',
        ['Escolha ou digite o seu usuário.', 'Digite a senha e confirme.', 'Para trocar de operador depois, use <strong>Trocar Operador</strong> na barra lateral.'],
        'Usuário ou senha errados mostram a mensagem <em>Usuário ou senha inválidos.</em>'],
      ['navegacao', 'Navegar pela tela principal', 'Tela principal → Barra lateral',
        'A barra lateral à esquerda dá acesso aos módulos que o seu usuário pode usar.',
        ['Passe o mouse ou clique na barra para abri-la; ela se recolhe sozinha quando o mouse sai.', 'Clique num módulo para abri-lo; os outros continuam como estavam.', 'Embaixo ficam o operador logado, <strong>Trocar Operador</strong>, a ajuda e os botões da janela.', 'Use <strong>F11</strong> para alternar a tela cheia.'],
        'Só aparecem os módulos liberados para o seu usuário.']
    ]],
    ['Cadastros e estoque', [
      ['clientes', 'Clientes', 'Gestão → Cadastro → Clientes', 'Cadastro dos clientes da loja, usado nas vendas e nas ordens de serviço.',
        moduleSteps('Gestão', 'Em <strong>Cadastro</strong>, abra <strong>Clientes</strong>.').concat([
          'No PDV, <strong>F1</strong> associa um cliente à venda: busque por nome, CPF/CNPJ ou telefone (2 letras ou mais) e escolha com as setas e <strong>Enter</strong> ou com o mouse; <strong>Remover cliente</strong> volta para <strong>Consumidor final</strong>.'
        ]),
        NO_BUTTON],
      ['produtos', 'Produtos', 'Gestão → Cadastro → Produtos', 'Cadastro dos produtos vendidos, com preço, estoque e dados fiscais.', moduleSteps('Gestão', 'Em <strong>Cadastro</strong>, abra <strong>Produtos</strong>.'), 'Os dados fiscais do produto ficam na aba <strong>Fiscal</strong> do cadastro.'],
      ['etiquetas', 'Etiquetas de produtos', 'Gestão → Cadastro → Produtos → Etiquetas', 'Impressão de etiquetas com nome, preço e código dos produtos.', moduleSteps('Gestão', 'Em <strong>Produtos</strong>, escolha os produtos e a opção de etiquetas.'), 'Confira a impressora configurada antes de imprimir.'],
      ['fornecedores', 'Fornecedores', 'Gestão → Cadastro → Fornecedores', 'Cadastro das empresas de quem a loja compra.', moduleSteps('Gestão', 'Em <strong>Cadastro</strong>, abra <strong>Fornecedores</strong>.'), NO_BUTTON],
      ['estoque', 'Estoque', 'Gestão → Cadastro → Alertas de estoque', 'Acompanhamento das quantidades em estoque e dos produtos abaixo do mínimo.', moduleSteps('Gestão', 'Em <strong>Cadastro</strong>, abra os alertas ou a movimentação de estoque.'), 'As vendas baixam o estoque automaticamente.'],
      ['alteracao-massa-estoque', 'Alteração em massa', 'Gestão → Cadastro → Cadastros avançados → Alteração em massa', 'Mudança de preço ou estoque de vários produtos de uma só vez.', moduleSteps('Gestão', 'Em <strong>Cadastros avançados</strong>, escolha a alteração em massa.'), 'Confira o filtro antes de confirmar: a mudança vale para todos os produtos escolhidos.'],
      ['transportadoras', 'Transportadoras', 'Gestão → Cadastro → Transportadoras', 'Cadastro das transportadoras usadas nas entregas e nas notas.', moduleSteps('Gestão', 'Em <strong>Cadastro</strong>, abra <strong>Transportadoras</strong>.'), NO_BUTTON],
      ['compras-xml', 'Compras por XML', 'Gestão → Cadastro → Compras XML', 'Entrada de mercadorias a partir do arquivo XML da nota do fornecedor.', moduleSteps('Gestão', 'Em <strong>Cadastro</strong>, abra <strong>Compras XML</strong>.'), 'Confira os produtos da nota antes de dar entrada no estoque.'],
      ['tabelas-preco', 'Tabelas de preço', 'Gestão → Cadastro → Tabelas de preço', 'Preços diferentes para grupos de clientes ou situações de venda.', moduleSteps('Gestão', 'Em <strong>Cadastro</strong>, abra <strong>Tabelas de preço</strong>.'), NO_BUTTON],
      ['cadastros-avancados-lotes', 'Cadastros avançados', 'Gestão → Cadastro → Cadastros avançados', 'Cadastros auxiliares, como grupos, campos e lotes dos produtos.', moduleSteps('Gestão', 'Em <strong>Cadastro</strong>, abra <strong>Cadastros avançados</strong> e escolha o painel.'), NO_BUTTON],
      ['kits-composicao', 'Kits e composição', 'Gestão → Cadastro → Cadastros avançados → Kits', 'Produtos vendidos como conjunto de outros produtos.', moduleSteps('Gestão', 'Em <strong>Cadastros avançados</strong>, escolha o painel de kits.'), 'A venda de um kit baixa o estoque dos produtos que o compõem.'],
      ['vendedores-fidelidade-promocoes', 'Vendedores, fidelidade e promoções', 'Gestão → Cadastro → Cadastros avançados → Vendedores', 'Vendedores e suas metas, programas de fidelidade e promoções.', moduleSteps('Gestão', 'Em <strong>Cadastros avançados</strong>, escolha o painel de vendedores ou de promoções.'), NO_BUTTON],
      ['nutricional-balancas', 'Informação nutricional e balanças', 'Gestão → Cadastro → Cadastros avançados → Nutricional', 'Dados nutricionais e produtos pesados em balança.', moduleSteps('Gestão', 'Em <strong>Cadastros avançados</strong>, escolha o painel nutricional ou de balanças.'), NO_BUTTON]
    ]],
    ['Vendas e caixa', [
      ['venda', 'Fazer uma venda', 'PDV → Venda',
        'A tela de venda do PDV, aberta logo ao entrar no sistema. Com o caixa fechado ela mostra <strong>CAIXA FECHADO</strong> e o botão <strong>Abrir Caixa</strong>.',
        ['Leia o código de barras ou digite-o e tecle <strong>Enter</strong>. Digitando parte do nome, aparece uma lista: escolha com as setas e <strong>Enter</strong> ou com o mouse.',
          'Para mais de uma unidade, digite a quantidade e <code>*</code> antes do código: <code>3*código</code>. O mesmo produto lançado de novo soma na mesma linha.',
          'Produto pesável pede a quantidade (em kg ou na unidade dele) ao entrar na venda; <code>0,5*código</code> também serve.',
          'Escolha um item clicando na linha ou com as setas no campo de busca: <strong>F6</strong> muda a quantidade e <strong>F7</strong> remove o item.',
          '<strong>F1</strong> associa um cliente, <strong>F5</strong> dá um desconto em reais sobre a venda e <strong>F3</strong> cancela a venda em andamento.',
          '<strong>F4</strong> vai para o pagamento e <strong>F8</strong> abre o histórico de vendas. <strong>Esc</strong> fecha a janela aberta.'],
        'Produto sem preço de venda não entra na venda, e produto que não é pesável só aceita quantidade inteira. Os nomes dos botões do rodapé podem ser trocados na configuração do PDV; as teclas são sempre as mesmas.'],
      ['pagamento-venda', 'Pagamento da venda', 'PDV → Venda → Pagamento',
        'Com os itens na venda, <strong>F4</strong> abre o pagamento: informe quanto o cliente paga em cada forma, sozinha ou combinada.',
        ['Digite os valores em <strong>Dinheiro</strong>, <strong>Cartão de Débito</strong>, <strong>Cartão de Crédito</strong>, <strong>PIX</strong> ou <strong>A Prazo / Crédito Loja</strong>; o quadro mostra o <strong>Pago</strong> e o que <strong>Falta</strong> ou o <strong>Troco</strong>.',
          'O troco só sai do dinheiro: o valor pago a mais não pode passar do que foi dado em dinheiro.',
          '<strong>A Prazo</strong> só fica liberado com um cliente associado à venda (<strong>F1</strong>).',
          'Com cartão de crédito ou a prazo, a janela <strong>Condições de pagamento</strong> pede as parcelas e, no a prazo, o primeiro vencimento e o intervalo em dias; cada data pode ser alterada. Conclua em <strong>Confirmar e finalizar</strong>.',
          '<strong>Enter</strong> finaliza a venda e <strong>Esc</strong> volta para a venda. Em <strong>Venda finalizada!</strong> aparecem o número da venda e o troco; <strong>Enter</strong> começa a próxima.',
          'Se aparecer <em>Sem resposta do sistema</em>, tente finalizar de novo: a tentativa anterior é conferida antes de qualquer novo envio, e a venda não é gravada duas vezes.'],
        'Se os dados mudaram depois de uma tentativa sem resposta, a janela <strong>Operação anterior sem confirmação</strong> oferece <strong>Recuperar tentativa anterior</strong> (envia os dados originais) ou <strong>Voltar</strong> (nada é enviado).'],
      ['orcamento', 'Orçamentos', 'PDV → Venda',
        'O PDV desta versão ainda não salva orçamentos: ele registra apenas vendas.',
        ['Para passar um preço ao cliente, lance os produtos e mostre o <strong>TOTAL</strong>, sem ir para o pagamento.',
          'Se o cliente não levar, cancele a venda em andamento com <strong>F3</strong>.',
          'Enquanto não é finalizada nem cancelada, a venda fica guardada como rascunho neste computador.'],
        'Nada é gravado no caixa nem no estoque antes de <strong>Finalizar Venda</strong>.'],
      ['caixa', 'Caixa', 'PDV → Caixa',
        'Os botões no alto do PDV abrem e fecham o caixa e registram entradas e retiradas de dinheiro. Sem caixa aberto não há venda.',
        ['<strong>Abrir Caixa</strong>: informe o <strong>Valor Inicial (Fundo de Caixa)</strong> e, se quiser, marque <strong>Imprimir abertura de caixa</strong>.',
          '<strong>Suprimento</strong> (entrada) e <strong>Sangria</strong> (retirada): informe o valor e uma observação; depois, se quiser, use <strong>Imprimir Comprovante</strong>.',
          '<strong>Fechar Caixa</strong> mostra o resumo da sessão e o <strong>Esperado em caixa</strong>; digite o <strong>Valor contado em dinheiro</strong> e veja a sobra ou a falta.',
          'Com o <strong>Fechamento Cego</strong> ativo, informe o valor contado de cada forma de pagamento; os valores esperados não aparecem.',
          '<strong>Fechamentos</strong> lista os caixas fechados no período; <strong>Ver Movimentações</strong> mostra o esperado, o informado e a diferença, com <strong>Imprimir Fechamento</strong>.',
          'Finalize ou cancele a venda em andamento antes de fechar: ao fechar o caixa, ela é descartada.'],
        'Registre toda retirada e todo reforço de dinheiro para o fechamento bater. Sangria e suprimento só são aceitos para usuários com permissão para essas operações.'],
      ['historico-vendas', 'Histórico de vendas', 'PDV → Histórico de vendas',
        'As vendas já feitas, com os seus itens, pagamentos e situação.',
        ['Pressione <strong>F8</strong>: aparecem as vendas de hoje.',
          'Para outro período, mude as datas <strong>De</strong> e <strong>Até</strong> e clique em <strong>Buscar</strong>.',
          '<strong>Detalhes</strong> mostra os itens, as formas de pagamento, o desconto e o total da venda.',
          'Nos detalhes, <strong>Cancelar Venda</strong> cancela a venda inteira depois da confirmação; os produtos voltam ao estoque.'],
        'O cancelamento não pode ser desfeito, exige permissão para cancelar e o caixa aberto, e é recusado quando alguma parcela a prazo da venda já foi recebida.'],
      ['troca-mercadorias', 'Troca de mercadorias', 'PDV → Histórico de vendas → Detalhes',
        'A troca de mercadorias ainda não tem tela no PDV; o histórico mostra o que o cliente comprou.',
        ['Pressione <strong>F8</strong> e localize a venda original pelo período.',
          'Abra <strong>Detalhes</strong> para conferir os produtos, as quantidades e os valores da venda.',
          'Combine a troca com o responsável da loja antes de lançar qualquer movimento.'],
        NO_BUTTON],
      ['movimentacao-comercial', 'Movimentação comercial', 'Gestão → Cadastro → Movimentação comercial', 'Pedidos e documentos de venda da loja.', moduleSteps('Gestão', 'Em <strong>Cadastro</strong>, abra <strong>Movimentação comercial</strong>.'), NO_BUTTON]
    ]],
    ['Food Service, Cozinha e App Garçom', [
      ['food-mesas-comandas', 'Mesas e comandas', 'Food / Comandas → Mesas', 'Atendimento por mesa ou comanda, do pedido ao fechamento da conta.', moduleSteps('Food / Comandas', 'Escolha a mesa ou comanda.'), NO_BUTTON],
      ['food-delivery-ifood', 'Delivery e pedidos online', 'Food / Comandas → Delivery', 'Pedidos para entrega, feitos por telefone ou recebidos pela internet.', moduleSteps('Food / Comandas', 'Abra a aba de delivery.'), NO_BUTTON],
      ['food-kds', 'Tela da cozinha', 'Food / Comandas → Cozinha', 'Os pedidos enviados para a produção, na ordem em que chegam.', moduleSteps('Food / Comandas', 'Abra a tela da cozinha.'), NO_BUTTON],
      ['food-garcom-lan', 'App do garçom na rede', 'Food / Comandas → Garçom', 'Pedidos lançados pelos garçons em aparelhos ligados à rede da loja.', moduleSteps('Food / Comandas', 'Abra a aba do garçom para parear os aparelhos.'), 'Os aparelhos precisam estar na mesma rede do servidor.']
    ]],
    ['Assistência técnica', [
      ['nova-os', 'Nova ordem de serviço', 'Ordens de Serviço → Ordens → Nova', 'Abertura de uma ordem de serviço para o aparelho recebido.', moduleSteps('Ordens de Serviço', 'Na aba de ordens, crie uma nova ordem.'), NO_BUTTON],
      ['agendamentos-os', 'Agenda de serviços', 'Ordens de Serviço → Agenda', 'Agendamento de atendimentos e visitas.', moduleSteps('Ordens de Serviço', 'Abra a aba <strong>Agenda</strong>.'), NO_BUTTON],
      ['andamento-os', 'Andamento da ordem de serviço', 'Ordens de Serviço → Ordem → Produtos e observações', 'Peças, serviços e observações lançados durante o conserto.', moduleSteps('Ordens de Serviço', 'Abra a ordem e use as abas de produtos e de observações.'), NO_BUTTON],
      ['finalizar-os', 'Finalizar e consultar ordens', 'Ordens de Serviço → Histórico', 'Ordens concluídas e entregues, para consulta.', moduleSteps('Ordens de Serviço', 'Abra a aba <strong>Histórico</strong>.'), NO_BUTTON],
      ['dashboard-os', 'Painel de ordens de serviço', 'Ordens de Serviço → Painel', 'Resumo das ordens abertas, em andamento e prontas.', moduleSteps('Ordens de Serviço', 'Abra a aba do painel.'), NO_BUTTON],
      ['tecnicos', 'Técnicos', 'Ordens de Serviço → Configurações → Técnicos', 'Cadastro dos técnicos que atendem as ordens.', moduleSteps('Ordens de Serviço', 'Em <strong>Configurações</strong>, abra os técnicos.'), NO_BUTTON],
      ['configuracao-os', 'Configurações de OS', 'Ordens de Serviço → Configurações', 'Preferências do módulo de ordens de serviço.', moduleSteps('Ordens de Serviço', 'Abra a aba <strong>Configurações</strong>.'), NO_BUTTON]
    ]],
    ['Módulo Fiscal e Reforma Tributária', [
      ['modulo-fiscal', 'Módulo Fiscal', 'Barra lateral → Fiscal', 'Emissão e acompanhamento dos documentos fiscais da loja.', moduleSteps('Fiscal', 'Use as abas do módulo para documentos e configurações.'), NO_BUTTON],
      ['certificado-fiscal', 'Certificado digital', 'Fiscal → Configuração fiscal', 'O certificado digital da empresa, necessário para emitir NF-e e NFC-e.', moduleSteps('Fiscal', 'Abra a aba de configuração fiscal.'), 'Fique atento à data de validade do certificado.'],
      ['fiscal-produtos', 'Dados fiscais dos produtos', 'Gestão → Cadastro → Produtos → Fiscal', 'Classificação fiscal e tributos de cada produto.', moduleSteps('Gestão', 'No cadastro do produto, abra a aba <strong>Fiscal</strong>.'), 'Dados fiscais errados fazem a nota ser rejeitada.'],
      ['busca-gtin-sugestao-fiscal', 'Busca por GTIN e sugestão fiscal', 'Gestão → Cadastro → Produtos → Fiscal', 'Preenchimento dos dados fiscais a partir do código de barras do produto.', moduleSteps('Gestão', 'No cadastro do produto, abra a aba <strong>Fiscal</strong>.'), 'Confira sempre a sugestão antes de salvar.'],
      ['cfop-naturezas-operacao', 'CFOP e naturezas de operação', 'Fiscal → CFOP e naturezas', 'Códigos de operação usados nas notas fiscais.', moduleSteps('Fiscal', 'Abra a aba de CFOP e naturezas.'), NO_BUTTON],
      ['rejeicoes-fiscais', 'Rejeições fiscais', 'Fiscal → Rejeição', 'O que fazer quando a SEFAZ rejeita uma nota.', moduleSteps('Fiscal', 'Leia o código e o motivo da rejeição na janela que se abre.'), 'Corrija o dado indicado e envie a nota de novo.']
    ]],
    ['Financeiro e relatórios', [
      ['contas-pagar', 'Contas a pagar', 'Gestão → Financeiro → Contas a pagar', 'Contas e boletos que a loja precisa pagar.', moduleSteps('Gestão', 'Em <strong>Financeiro</strong>, abra <strong>Contas a pagar</strong>.'), NO_BUTTON],
      ['contas-receber', 'Contas a receber', 'Gestão → Financeiro → Contas a receber', 'Valores que os clientes ainda devem à loja.', moduleSteps('Gestão', 'Em <strong>Financeiro</strong>, abra <strong>Contas a receber</strong>.'), 'Contas recorrentes são geradas sozinhas no servidor.'],
      ['fluxo-caixa', 'Fluxo de caixa', 'Gestão → Financeiro → Fluxo de caixa', 'Entradas e saídas de dinheiro previstas e realizadas.', moduleSteps('Gestão', 'Em <strong>Financeiro</strong>, abra <strong>Fluxo de caixa</strong>.'), NO_BUTTON],
      ['relatorios', 'Relatórios', 'Gestão → Relatórios', 'Os relatórios de vendas, caixa e estoque da loja.', moduleSteps('Gestão', 'Abra <strong>Relatórios</strong> e escolha o relatório.'), NO_BUTTON],
      ['faturamento-lucro', 'Faturamento e lucro', 'Gestão → Relatórios → Faturamento e lucro', 'Quanto a loja vendeu e quanto lucrou no período.', moduleSteps('Gestão', 'Em <strong>Relatórios</strong>, abra <strong>Faturamento e lucro</strong>.'), NO_BUTTON],
      ['mov-caixa-rel', 'Relatório de movimento de caixa', 'Gestão → Relatórios → Movimento de caixa', 'Aberturas, fechamentos, sangrias e suprimentos do caixa.', moduleSteps('Gestão', 'Em <strong>Relatórios</strong>, abra o movimento de caixa.'), NO_BUTTON],
      ['estoque-rel', 'Relatório de estoque', 'Gestão → Relatórios → Estoque', 'Posição do estoque dos produtos.', moduleSteps('Gestão', 'Em <strong>Relatórios</strong>, abra o relatório de estoque.'), NO_BUTTON],
      ['analise-vendas', 'Análise de vendas', 'Gestão → Relatórios → Análise de vendas', 'Gráficos das vendas por período, produto e forma de pagamento.', moduleSteps('Gestão', 'Em <strong>Relatórios</strong>, abra <strong>Análise de vendas</strong>.'), NO_BUTTON],
      ['livro-caixa-dre', 'Livro caixa e DRE', 'Gestão → Financeiro → Livro caixa', 'Lançamentos do livro caixa e o demonstrativo de resultado.', moduleSteps('Gestão', 'Em <strong>Financeiro</strong>, abra <strong>Livro caixa</strong>.'), NO_BUTTON],
      ['bancos-ofx', 'Bancos e extratos OFX', 'Gestão → Financeiro → Bancos', 'Contas bancárias e importação de extratos no formato OFX.', moduleSteps('Gestão', 'Em <strong>Financeiro</strong>, abra os bancos.'), NO_BUTTON],
      ['controle-cheques', 'Controle de cheques', 'Gestão → Financeiro → Cheques', 'Cheques recebidos e emitidos e as suas datas.', moduleSteps('Gestão', 'Em <strong>Financeiro</strong>, abra <strong>Cheques</strong>.'), NO_BUTTON],
      ['cartoes-conciliacao', 'Cartões e conciliação', 'Gestão → Financeiro → Cartões e taxas', 'Taxas das maquininhas e conferência dos recebimentos de cartão.', moduleSteps('Gestão', 'Em <strong>Financeiro</strong>, abra <strong>Cartões e taxas</strong>.'), NO_BUTTON],
      ['plano-contas-acoes', 'Plano de contas', 'Gestão → Financeiro → Plano de contas', 'As categorias usadas para classificar receitas e despesas.', moduleSteps('Gestão', 'Em <strong>Financeiro</strong>, abra <strong>Plano de contas</strong>.'), NO_BUTTON]
    ]],
    ['Configurações e segurança dos dados', [
      ['empresa', 'Dados da empresa', 'Gestão → Configurações → Dados da empresa', 'Nome, documentos, endereço e logotipo da loja.', moduleSteps('Gestão', 'Em <strong>Configurações</strong>, abra os dados da empresa.'), 'Esses dados aparecem nos comprovantes e nas notas.'],
      ['impressora', 'Impressora', 'Gestão → Configurações → Impressora', 'A impressora de comprovantes e o modo de impressão.', moduleSteps('Gestão', 'Em <strong>Configurações</strong>, abra <strong>Impressora</strong>.'), NO_BUTTON],
      ['usuarios', 'Usuários e permissões', 'Gestão → Configurações → Usuários', 'Os operadores do sistema e o que cada um pode acessar.', moduleSteps('Gestão', 'Em <strong>Configurações</strong>, abra <strong>Usuários</strong>.'), 'A barra lateral mostra a cada operador só os módulos liberados para ele.'],
      ['atualizacoes', 'Atualizações do programa', 'Barra lateral → Atualização', 'Como instalar uma versão nova do Quintavelor.', ['Depois de entrar no sistema, o programa verifica se há versão nova.', 'Se houver, a janela <strong>Atualização do Quintavelor</strong> mostra as novidades; clique em <strong>Atualizar agora</strong> ou em <strong>Atualizar depois</strong>.', 'O download é verificado (SHA-256) antes de o instalador abrir; o programa então se fecha para concluir.', 'Quem adiou encontra o aviso na barra lateral até o fim do uso.'], 'Só um administrador pode instalar atualizações. Em rede, atualize primeiro o computador <strong>Servidor</strong>.'],
      ['backup-local', 'Backup local', 'Gestão → Configurações → Backup', 'Cópias de segurança do banco de dados numa pasta do computador.', ['Em <strong>Gestão</strong>, abra <strong>Configurações</strong> e depois <strong>Backup</strong>.', 'Com a opção de backup ao fechar ligada, o programa pergunta ao sair: <strong>Fazer Backup e Sair</strong>, <strong>Sair sem Backup</strong> ou <strong>Cancelar</strong>.', 'Enquanto o backup é gerado, aguarde: o programa fecha sozinho quando termina.'], 'Guarde uma cópia do backup fora do computador da loja.'],
      ['backup-nuvem', 'Backup na nuvem', 'Gestão → Configurações → Backup → Nuvem', 'Cópias de segurança enviadas pela internet.', moduleSteps('Gestão', 'Em <strong>Configurações</strong>, abra <strong>Backup</strong>.'), NO_BUTTON],
      ['restauracao', 'Restaurar um backup', 'Gestão → Configurações → Backup → Restaurar', 'Como voltar o banco de dados a partir de um backup.', moduleSteps('Gestão', 'Em <strong>Configurações</strong>, abra <strong>Backup</strong>.'), 'Restaurar substitui os dados atuais: faça antes um backup do que existe.'],
      ['ajuda', 'Ajuda da tela', 'Barra lateral → Ajuda da Tela', 'A ajuda mostra o tópico da tela que está aberta e permite buscar qualquer outro.', ['Pressione <strong>Shift + F1</strong> ou clique em <strong>Ajuda da Tela</strong> na barra lateral.', 'Digite no campo de busca para achar outro tópico; acentos não fazem diferença.', 'Use <strong>Voltar para a tela atual</strong> para retornar ao tópico da tela.', 'Feche com <strong>Esc</strong> ou com o <strong>×</strong>.'], 'O administrador pode esconder o botão de ajuda nas configurações da empresa.'],
      ['configuracao-pdv', 'Configuração do PDV', 'Gestão → Configurações → PDV', 'Preferências do ponto de venda deste terminal.', moduleSteps('Gestão', 'Em <strong>Configurações</strong>, abra a configuração do PDV.'), NO_BUTTON],
      ['perifericos-busca-preco', 'Periféricos e busca-preço', 'Gestão → Configurações → PDV → Periféricos', 'Balança, gaveta de dinheiro e terminal de consulta de preço.', moduleSteps('Gestão', 'Na configuração do PDV, abra o painel de periféricos ou de busca-preço.'), NO_BUTTON]
    ]],
    ['Segurança operacional e diagnóstico', [
      ['rascunhos', 'Rascunhos', 'PDV → Rascunho',
        'A venda em andamento no PDV é guardada sozinha como rascunho neste computador, para não se perder se o programa fechar.',
        ['Cada item, cliente, desconto ou valor de pagamento lançado atualiza o rascunho.',
          'Ao abrir o PDV de novo, a faixa <strong>Rascunho salvo em</strong> oferece <strong>Restaurar rascunho</strong> ou <strong>Descartar</strong>.',
          'Para restaurar, o caixa precisa estar aberto; depois confira os itens e os pagamentos.',
          'Finalizar a venda ou cancelá-la com <strong>F3</strong> apaga o rascunho.'],
        'O rascunho é de cada usuário. Se a venda dele já tinha sido concluída, nada é restaurado e o aviso pede para consultar o histórico.'],
      ['monitor-erros', 'Monitor de erros', 'Gestão → Configurações → Monitor de erros', 'Registro de falhas do programa para o suporte analisar.', moduleSteps('Gestão', 'Em <strong>Configurações</strong>, abra o monitor de erros.'), 'O envio de erros pode ser desligado nas configurações.'],
      ['teste-restauracao', 'Teste de restauração', 'Gestão → Configurações → Backup → Teste', 'Conferir se um backup pode mesmo ser restaurado.', moduleSteps('Gestão', 'Em <strong>Configurações</strong>, abra <strong>Backup</strong>.'), 'Teste os backups de vez em quando, antes de precisar deles.'],
      ['taxas-juros', 'Taxas e juros', 'Gestão → Configurações → Taxas e juros', 'Juros e multas aplicados a contas em atraso.', moduleSteps('Gestão', 'Em <strong>Configurações</strong>, abra <strong>Taxas e juros</strong>.'), NO_BUTTON]
    ]],
    ['Instalação segura e encerramento de OS', [
      ['instalacao-segura', 'Instalação segura', 'Instalação → Servidor e terminais', 'Como o servidor e os terminais da loja se organizam.', ['Instale primeiro o computador <strong>Servidor</strong>, onde fica o banco de dados.', 'Nos terminais, informe o endereço do servidor.', 'Atualize sempre o servidor antes dos terminais.'], 'Nos terminais, a janela de atualização avisa quando o computador é um <strong>Terminal PDV</strong>.'],
      ['reparar-instalacao', 'Reparar a instalação', 'Instalação → Reparar', 'O que fazer quando o programa não abre ou não conecta ao banco de dados.', ['Feche o programa e abra de novo.', 'Confira se o servidor está ligado e na rede.', 'Se continuar, instale de novo a mesma versão por cima.'], 'Reinstalar não apaga o banco de dados; mesmo assim, tenha um backup recente.'],
      ['abandono-os', 'Aparelhos abandonados', 'Ordens de Serviço → Encerramento', 'Ordens de serviço de aparelhos que o cliente não buscou.', moduleSteps('Ordens de Serviço', 'Localize a ordem parada no histórico.'), NO_BUTTON]
    ]]
  ];

  // The search text: every text of the topic, tags and accents away, lower case.
  var ENTITY_DECODER = document.createElement('textarea');

  function decodeEntities(text) {
    ENTITY_DECODER.innerHTML = text;
    return ENTITY_DECODER.value;
  }

  function searchTextOf(topic) {
    var parts = [topic.title, topic.category, topic.route, topic.lead].concat(topic.steps, [topic.note]);
    return decodeEntities(parts.join(' ').replace(/<[^>]*>/g, ' '))
      .replace(/\s+/g, ' ')
      .trim()
      .normalize('NFD')
      .replace(/[\u0300-\u036f]/g, '')
      .toLowerCase();
  }

  var order = [];
  var topics = {};
  CATEGORIES.forEach(function (entry) {
    var category = entry[0];
    entry[1].forEach(function (t) {
      var topic = Array.isArray(t)
        ? { key: t[0], title: t[1], route: t[2], lead: t[3], steps: t[4], note: t[5] }
        : t;
      var record = {
        id: topic.key,
        category: category,
        title: topic.title,
        route: topic.route,
        lead: topic.lead,
        steps: topic.steps.slice(),
        note: topic.note,
        searchText: ''
      };
      record.searchText = searchTextOf(record);
      order.push(record.id);
      topics[record.id] = record;
    });
  });

  window.QuintavelorHelpCatalog = { baseUrl: BASE_URL, order: order, topics: topics };
})();
