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
          'A busca acha o cliente pelo nome ou nome fantasia (sem acentos e sem diferença de maiúsculas), pelo código, pelo CPF/CNPJ ou pelo telefone como foram digitados; o filtro mostra todos, só os ativos ou só os inativos. <strong>Novo Cliente</strong> e <strong>Editar</strong> abrem o cadastro em grupos: principal, endereço, cobrança, comercial (tabela de preço, vendedor, limite de crédito e bloqueio de inadimplentes), fiscal, pessoal (com a foto) e os campos personalizados. <strong>Enter</strong> salva, <strong>Esc</strong> fecha sem salvar.',
          'Antes de salvar, o sistema confere se outro cliente já tem o mesmo CPF/CNPJ ou o mesmo contato: nesse caso avisa <em>Já existe um cliente com este CPF/CNPJ ou telefone.</em> e não grava.',
          '<strong>Histórico</strong> lista as vendas e as parcelas a prazo do cliente, com data e valor. <strong>Excluir</strong> apaga só clientes sem vendas nem contas; um cliente com histórico não é apagado, e o sistema oferece inativá-lo.',
          'No PDV, <strong>F1</strong> associa um cliente à venda: busque por nome, CPF/CNPJ ou telefone (2 letras ou mais) e escolha com as setas e <strong>Enter</strong> ou com o mouse; <strong>Remover cliente</strong> volta para <strong>Consumidor final</strong>.'
        ]),
        'Um cliente inativo continua nos relatórios e nas contas a receber; volte a marcá-lo como ativo no cadastro quando precisar.'],
      ['produtos', 'Produtos', 'Gestão → Cadastro → Produtos', 'Cadastro dos produtos e serviços vendidos: lista com busca por nome, código de barras ou grupo, filtros de situação (ativos, inativos, todos) e de grupo, e o cadastro em abas <strong>Geral</strong>, <strong>Comercial</strong> (compra, margem em % ou em R$, venda, atacado, iFood, comissão), <strong>Fiscal</strong>, <strong>Kit</strong> e <strong>Grade / Variações</strong>.', moduleSteps('Gestão', 'Em <strong>Cadastro</strong>, abra <strong>Produtos</strong>; use <strong>+ Novo produto/serviço</strong> ou <strong>Editar</strong> na linha do item. <strong>Enter</strong> salva e <strong>Esc</strong> fecha o cadastro.'), 'Ao mudar o estoque de um item já cadastrado, o sistema pede o motivo do ajuste e registra a movimentação. Mudar preço, custo, tipo ou estoque exige permissão de configuração. Um item com vendas ou movimentações não é excluído: ele pode ser inativado, e o histórico dos relatórios é preservado. Kit e variações ficam disponíveis depois que o produto é salvo.'],
      ['etiquetas', 'Etiquetas de produtos', 'Gestão → Cadastro → Produtos → Etiquetas', 'Impressão de etiquetas com nome, preço e código dos produtos.', moduleSteps('Gestão', 'Em <strong>Produtos</strong>, escolha os produtos e a opção de etiquetas.'), 'Confira a impressora configurada antes de imprimir.'],
      ['fornecedores', 'Fornecedores', 'Gestão → Cadastro → Fornecedores', 'Cadastro das empresas de quem a loja compra.',
        moduleSteps('Gestão', 'Em <strong>Cadastro</strong>, abra <strong>Fornecedores</strong>.').concat([
          'A busca procura na razão social, no nome fantasia e no CNPJ/CPF a cada tecla.',
          '<strong>Adicionar Novo Fornecedor</strong> abre o cadastro (razão social, nome fantasia, CNPJ/CPF, contato, e-mail e observação); <strong>Editar</strong> abre o mesmo formulário preenchido. <strong>Enter</strong> salva, <strong>Esc</strong> fecha.',
          '<strong>Excluir</strong> pede confirmação; os produtos daquele fornecedor ficam sem fornecedor.'
        ]),
        NO_BUTTON],
      ['estoque', 'Estoque', 'Gestão → Cadastro → Estoque', 'Alertas de estoque mínimo, movimentações manuais, a Ficha Kardex de cada produto e os inventários (balanços).',
        moduleSteps('Gestão', 'Em <strong>Cadastro</strong>, abra <strong>Estoque</strong> e escolha a visão no topo.').concat([
          '<strong>Alertas de Estoque</strong> lista os produtos no mínimo ou abaixo dele, com a sugestão de compra até o estoque ideal; <strong>Dar entrada</strong> abre a movimentação já com o produto.',
          '<strong>Movimentação</strong>: escolha o tipo, busque o produto (setas e <strong>Enter</strong>), digite a quantidade e, nas entradas, o custo; <strong>Enter</strong> passa ao campo seguinte e adiciona o item. Uma <strong>Entrada de Compra</strong> aceita vários produtos; os demais tipos, um por vez. Perdas, vencimentos, consumo, devoluções e ajustes pedem um motivo de pelo menos 3 letras. Nas entradas, o custo do produto pode passar ao custo médio ou ao último custo. Uma saída maior que o estoque é recusada, a menos que <strong>Permitir estoque negativo</strong> esteja marcado.',
          '<strong>Ficha Kardex</strong>: escolha o produto e, se quiser, o período; a ficha mostra o saldo inicial, cada movimentação com o saldo após ela, o custo e o valor, e os totais do período. <strong>Exportar CSV</strong> grava a planilha (abre no Excel).',
          '<strong>Inventário / Balanço</strong>: <strong>Iniciar Inventário</strong> carrega os produtos (todos ou de um fornecedor); digite as contagens (<strong>Enter</strong> vai à próxima, <strong>Esc</strong> volta à última contagem salva), acompanhe sobras, faltas e o impacto financeiro, use <strong>Salvar Rascunho</strong> quantas vezes quiser e, no fim, <strong>Finalizar e Aplicar Ajustes</strong>: o estoque passa a ser o contado e as diferenças entram na Ficha Kardex. <strong>Cancelar Inventário</strong> não altera estoque.'
        ]),
        'Se a gravação de uma movimentação terminar sem resposta do servidor, confira a Ficha Kardex do produto antes de repetir: ela pode ter sido gravada.'],
      ['alteracao-massa-estoque', 'Alteração em massa', 'Gestão → Cadastro → Cadastros avançados → Alteração em Massa', 'Mudança de dados gerais, fiscais, preços e estoque de vários produtos de uma só vez: filtros por campo, os campos a alterar, a pré-visualização obrigatória (antes → depois) e a aplicação em uma única operação.', moduleSteps('Gestão', 'Em <strong>Cadastros avançados</strong>, escolha <strong>Alteração em Massa</strong> (ou use <strong>Massa</strong> em um grupo para já filtrar o grupo e seus subgrupos), clique em <strong>Pré-visualizar</strong> e depois em <strong>Aplicar alteração</strong>.'), 'Sem filtro, a alteração vale para todos os produtos e só é aplicada depois de marcar a confirmação. Se algum produto não puder receber a mudança (por exemplo, um preço que ficaria negativo), nada é alterado.'],
      ['transportadoras', 'Transportadoras', 'Gestão → Cadastro → Transportadoras', 'Cadastro das transportadoras usadas nas entregas e nas notas.', moduleSteps('Gestão', 'Em <strong>Cadastro</strong>, abra <strong>Transportadoras</strong>.'), NO_BUTTON],
      ['compras-xml', 'Compras por XML', 'Gestão → Cadastro → Compras XML', 'Entrada de mercadorias a partir do arquivo XML da nota do fornecedor.', moduleSteps('Gestão', 'Em <strong>Cadastro</strong>, abra <strong>Compras XML</strong>.'), 'Confira os produtos da nota antes de dar entrada no estoque.'],
      ['tabelas-preco', 'Tabelas de preço', 'Gestão → Cadastro → Tabelas de Preço', 'Preços diferentes para grupos de clientes ou situações de venda: um percentual sobre o preço de venda de todos os produtos (negativo para desconto) e preços fixos para produtos escolhidos.', moduleSteps('Gestão', 'Em <strong>Cadastro</strong>, abra <strong>Tabelas de Preço</strong>, salve a tabela e use <strong>Preços fixos</strong> para buscar o produto e informar o preço.'), 'Só uma tabela é a padrão. Uma tabela excluída deixa de ser usada nas vendas; o preço fixo vale mesmo quando o preço de venda do produto é zero.'],
      ['cadastros-avancados-lotes', 'Cadastros avançados', 'Gestão → Cadastro → Cadastros avançados', 'Cadastros auxiliares. No painel <strong>Grupos &amp; Campos</strong>: grupos de produtos em até três níveis (Grupo › Subgrupo › Sub-subgrupo) com comissão, campos personalizados de produtos e clientes, a política de crédito do cliente (limite, data de nascimento e bloqueio por inadimplência), a consulta de crédito e os aniversariantes do mês. No painel <strong>Lotes &amp; Séries</strong>: os lotes de cada produto com fabricação, validade e quantidade (o aviso lista os vencidos e os que vencem em até 30 dias) e os números de série ou IMEI com o seu status.', moduleSteps('Gestão', 'Em <strong>Cadastro</strong>, abra <strong>Cadastros avançados</strong> e escolha o painel.'), 'Ao escolher o cliente, a política mostra o que já está gravado; salve depois de conferir os três campos. Excluir um grupo inativa também os seus subgrupos diretos; os produtos continuam com o grupo.'],
      ['kits-composicao', 'Kits e composição', 'Gestão → Cadastro → Cadastros avançados → Kits & Composição', 'Kits vendidos como conjunto de outros produtos e as ordens de montagem, desmontagem e desmembramento.',
        moduleSteps('Gestão', 'Em <strong>Cadastros Avançados</strong>, escolha <strong>Kits & Composição</strong>.').concat([
          '<strong>Composição do Kit</strong>: escolha o kit, adicione cada componente com a quantidade por kit e clique em <strong>Salvar Composição do Kit</strong>.',
          '<strong>Montagem</strong> baixa os componentes e dá entrada no kit ao custo deles; <strong>Desmontagem</strong> faz o inverso; <strong>Desmembramento</strong> corta um produto em partes (informe cada parte e, se quiser, a sua parcela do custo): o que faltar para a quantidade base é a perda.',
          '<strong>Executar Ordem</strong> fica bloqueado enquanto a ordem é gravada; as últimas ordens aparecem logo abaixo, com seus itens.'
        ]),
        'A venda de um kit no PDV baixa o estoque dos produtos que o compõem.'],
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
      ['troca-mercadorias', 'Troca de mercadorias', 'PDV → F9 → Troca de Mercadorias',
        'Devolve ao estoque os itens de uma venda anterior e gera o vale-troca do cliente, que pode pagar uma próxima venda.',
        ['Pressione <strong>F9</strong> e escolha <strong>Troca de Mercadorias</strong>.',
          'Escolha a venda entre as recentes ou digite o número dela e clique em <strong>Buscar venda</strong>.',
          'Marque os itens que voltam, ajuste a quantidade e deixe <strong>Volta Estoque</strong> marcado para o item voltar ao estoque.',
          'Escolha a resolução: o <strong>vale-crédito</strong> vira crédito do cliente da venda; troca direta e estorno em dinheiro ficam só registrados.',
          'Confirme: o número da troca, o código do vale e o valor aparecem e o vale abre para impressão.',
          'Para usar o vale, associe o cliente (F1) e informe o valor em <strong>Crédito / Vale-troca</strong> no pagamento.',
          'Os vales emitidos ficam em Gestão → Cadastro → Movimentação Comercial → Trocas &amp; Vales, onde podem ser reimpressos.'],
        NO_BUTTON],
      ['movimentacao-comercial', 'Movimentação comercial', 'Gestão → Cadastro → Movimentação comercial', 'No painel <strong>DAV / DAV-OS</strong>, os DAV emitidos no PDV, que podem ser impressos de novo ou cancelados enquanto abertos; em <strong>Trocas &amp; Vales</strong>, o histórico de trocas com os vales emitidos; em <strong>Cotações &amp; Pedidos</strong>, as cotações de compra com os preços de vários fornecedores (convertidas em pedido de compra com um clique enquanto abertas), os pedidos de compra e os pedidos de venda com a reserva de estoque opcional, que volta ao saldo quando o pedido é cancelado ou vendido no PDV.', moduleSteps('Gestão', 'Em <strong>Cadastro</strong>, abra <strong>Movimentação comercial</strong>.'), NO_BUTTON]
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
      ['empresa', 'Dados da empresa', 'Gestão → Configurações → Dados da Empresa', 'Nome, CNPJ, telefone, endereço e logo da loja, e as preferências do botão de ajuda e do backup ao fechar.', ['Em <strong>Gestão</strong>, abra <strong>Configurações</strong> e depois <strong>Dados da Empresa</strong>.', 'Preencha os campos e clique em <strong>Salvar Configurações</strong> (ou pressione <strong>Enter</strong>).', 'Em <strong>Selecionar Logo</strong>, escolha a imagem da logo: o programa guarda uma cópia dela e a mostra em todos os computadores da loja. Salvar os outros campos mantém a logo.', 'As chaves de <strong>Preferências</strong> valem na hora: o botão de ajuda (?) da barra lateral e a pergunta de backup ao fechar o programa.'], 'Com o botão de ajuda desligado, a ajuda não abre pelo atalho; volte aqui para ligá-lo.'],
      ['impressora', 'Impressora', 'Gestão → Configurações → Impressora', 'As impressoras da loja: o papel de cada uma e os documentos que ela imprime (cada documento em uma só impressora). Bobinas térmicas de 80mm ou 58mm recebem o comprovante direto; nas demais abre-se a página para imprimir.', moduleSteps('Gestão', 'Em <strong>Configurações</strong>, abra <strong>Impressora</strong>, clique em <strong>Adicionar Impressora</strong> e marque os documentos; <strong>Testar</strong> imprime uma página de teste.'), NO_BUTTON],
      ['usuarios', 'Usuários e permissões', 'Gestão → Configurações → Usuários', 'Os operadores do sistema, o perfil e o que cada um pode acessar.', ['Em <strong>Gestão</strong>, abra <strong>Configurações</strong> e depois <strong>Usuários</strong>.', 'Clique em <strong>Novo Usuário</strong>, ou em <strong>Editar</strong> na linha do operador.', 'Informe o nome, a senha (na edição, deixe em branco para manter a atual) e o perfil, e marque as permissões de cada área.', 'O perfil <strong>Administrador</strong> tem todas as permissões. <strong>Enter</strong> salva, <strong>Esc</strong> fecha a janela; <strong>Excluir</strong> remove o usuário depois da confirmação.'], 'Quem não é administrador só concede as permissões que possui. O administrador inicial não pode ser excluído nem perder o perfil, e ninguém exclui o próprio usuário.'],
      ['atualizacoes', 'Atualizações do programa', 'Gestão → Configurações → Atualizações, ou a barra lateral → Atualização', 'Como instalar uma versão nova do Quintavelor.', ['Depois de entrar no sistema, o programa verifica se há versão nova.', 'Na aba <strong>Atualizações</strong>, <strong>Verificar atualizações</strong> procura uma versão nova; <strong>Baixar atualização</strong> mostra o progresso e <strong>Instalar atualização</strong> abre o instalador.', 'Se houver, a janela <strong>Atualização do Quintavelor</strong> mostra as novidades; clique em <strong>Atualizar agora</strong> ou em <strong>Atualizar depois</strong>.', 'O download é verificado (SHA-256) antes de o instalador abrir; o programa então se fecha para concluir.', 'Quem adiou encontra o aviso na barra lateral até o fim do uso.'], 'Só um administrador pode instalar atualizações. Em rede, atualize primeiro o computador <strong>Servidor</strong>.'],
      ['backup-local', 'Backup e rede', 'Gestão → Configurações → Backup & Rede', 'Cópias de segurança do banco de dados e a autorização de terminais na rede.', ['Em <strong>Gestão</strong>, abra <strong>Configurações</strong> e depois <strong>Backup & Rede</strong>.', 'Para o backup automático, ligue <strong>Backup automático</strong>, marque os dias, o horário, quantas cópias manter e a pasta (<strong>Escolher pasta</strong>), e clique em <strong>Salvar agendamento</strong>. Com <strong>Executar com o programa fechado</strong>, o backup também roda pelo agendador do sistema (crontab) quando o Quintavelor estiver fechado.', '<strong>Fazer Backup Completo</strong> grava uma cópia agora; <strong>Executar agendamento agora</strong> faz o backup do agendamento, com a limpeza das cópias antigas; <strong>Testar restauração</strong> confere a estrutura do banco e conta os registros. O histórico mostra as últimas 20 execuções.', 'Para ligar um computador Terminal PDV a este banco, clique em <strong>Autorizar terminal</strong>: o código vale por 2 minutos e para um único terminal. Digite-o na tela de configuração do terminal.', 'Com a opção de backup ao fechar ligada (em <strong>Dados da Empresa</strong>), o programa pergunta ao sair: <strong>Fazer Backup e Sair</strong>, <strong>Sair sem Backup</strong> ou <strong>Cancelar</strong>.'], 'Guarde uma cópia do backup fora do computador da loja.'],
      ['backup-nuvem', 'Backup na nuvem', 'Gestão → Configurações → Backup → Nuvem', 'Cópias de segurança enviadas pela internet.', moduleSteps('Gestão', 'Em <strong>Configurações</strong>, abra <strong>Backup</strong>.'), NO_BUTTON],
      ['restauracao', 'Restaurar um backup', 'Gestão → Configurações → Backup → Restaurar', 'Como voltar o banco de dados a partir de um backup.', moduleSteps('Gestão', 'Em <strong>Configurações</strong>, abra <strong>Backup</strong>.'), 'Restaurar substitui os dados atuais: faça antes um backup do que existe.'],
      ['ajuda', 'Ajuda da tela', 'Barra lateral → Ajuda da Tela', 'A ajuda mostra o tópico da tela que está aberta e permite buscar qualquer outro.', ['Pressione <strong>Shift + F1</strong> ou clique em <strong>Ajuda da Tela</strong> na barra lateral.', 'Digite no campo de busca para achar outro tópico; acentos não fazem diferença.', 'Use <strong>Voltar para a tela atual</strong> para retornar ao tópico da tela.', 'Feche com <strong>Esc</strong> ou com o <strong>×</strong>.'], 'O administrador pode esconder o botão de ajuda nas configurações da empresa.'],
      ['configuracao-pdv', 'Configuração do PDV', 'Gestão → Configurações → Configurações do PDV → Regras & Atalhos do PDV', 'As regras do ponto de venda e os nomes das teclas do rodapé, iguais para todos os caixas da loja.', ['Em <strong>Gestão</strong>, abra <strong>Configurações</strong>, <strong>Configurações do PDV</strong> e o painel <strong>Regras & Atalhos do PDV</strong>.', 'Escolha o que a tecla F2 inicia, o desconto máximo do operador (por exemplo <code>12,5</code>), a tabela de preço padrão e as chaves das regras.', 'Para mudar a tecla de um atalho, clique nela e pressione a nova tecla (F1 a F12, Insert, Delete, Home, End ou Ctrl/Alt + tecla); <strong>Esc</strong> cancela.', 'Clique em <strong>Salvar Configurações do PDV</strong>: o rodapé do PDV mostra os novos nomes quando a tela do PDV é aberta de novo.'], NO_BUTTON],
      ['perifericos-busca-preco', 'Periféricos e busca-preço', 'Gestão → Configurações → Periféricos & Caixa; Configurações do PDV → Busca-Preço (Terminal)', 'A gaveta de dinheiro, a balança e as etiquetas de balança deste computador, e o servidor que responde aos terminais de consulta de preço da loja.', ['Em <strong>Periféricos & Caixa</strong>, ligue a gaveta, escolha a impressora em que ela está ligada e clique em <strong>Testar Abertura da Gaveta</strong>; ligue também a abertura automática em pagamentos em dinheiro, se quiser.', 'Para a balança do caixa, ligue o botão da balança, clique em <strong>Detectar Portas Seriais</strong>, escolha a porta (como /dev/ttyS0 ou /dev/ttyUSB0), a velocidade e o protocolo e confira com <strong>Ler Peso Teste</strong>; as etiquetas EAN-13 de balança usam o prefixo, os dígitos do código e o valor escolhidos ali. Clique em <strong>Salvar Periféricos</strong>: vale só para este computador.', 'Em <strong>Gestão</strong>, abra <strong>Configurações</strong>, <strong>Configurações do PDV</strong> e o painel <strong>Busca-Preço (Terminal)</strong>.', 'Escolha o protocolo do terminal e a porta, e clique em <strong>Salvar Configuração</strong>.', 'Clique em <strong>Iniciar Servidor</strong>; a etiqueta mostra <strong>ATIVO</strong> com o protocolo e a porta. <strong>Parar Servidor</strong> desliga.', 'No <strong>Simulador</strong>, digite um código de barras ou o ID do produto para ver a resposta exata que o terminal recebe.'], 'No PDV, <strong>Balança</strong> lê o peso do próximo produto e <strong>Gaveta</strong> abre a gaveta. O servidor Busca-Preço não liga sozinho: depois de reiniciar o programa, clique de novo em Iniciar Servidor.']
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
