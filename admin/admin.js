// The admin page: one day of the audit trail, filtered by waiter and action;
// the kitchen's stations and the routes of the product groups; the kitchen
// printers, their status now, their last jobs, a test page and a reprint.
// Every value from the server reaches the page as text (textContent), never as HTML.

const ROTULOS = {
  abrir_mesa: 'Abriu a mesa',
  incluir_item: 'Incluiu item',
  editar_item: 'Alterou item',
  cancelar_item: 'Cancelou item',
  incluir_adicional: 'Incluiu adicional',
  excluir_adicional: 'Removeu adicional',
  excluir_adicionais: 'Removeu os adicionais',
  incluir_preferencia: 'Incluiu preferência',
  excluir_preferencia: 'Removeu preferência',
  excluir_preferencias: 'Removeu as preferências',
  marcar_impresso: 'Marcou como impresso',
  imprimir_cozinha: 'Enviou p/ cozinha',
  imprimir_item: 'Reimprimiu na cozinha',
  imprimir_conferencia: 'Imprimiu conferência',
  teste_impressao: 'Página de teste',
  reimpressao: 'Reimprimiu (admin)',
};

const dinheiro = new Intl.NumberFormat('pt-BR', { style: 'currency', currency: 'BRL' });
const quantidade = new Intl.NumberFormat('pt-BR', { maximumFractionDigits: 3 });

const $ = (id) => document.getElementById(id);

// The page may have been opened with credentials in its address: build every
// request from the origin and path alone, which never carry them.
function endereco(caminho, filtros) {
  const url = new URL(caminho, location.origin + location.pathname);
  for (const [nome, valor] of Object.entries(filtros)) if (valor) url.searchParams.set(nome, valor);
  return url;
}

function hoje() {
  const d = new Date();
  const dois = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${dois(d.getMonth() + 1)}-${dois(d.getDate())}`;
}

function elemento(tag, classe, texto) {
  const e = document.createElement(tag);
  if (classe) e.className = classe;
  if (texto !== undefined) e.textContent = texto;
  return e;
}

function filtros() {
  return { dia: $('dia').value, garcom: $('garcom').value, acao: $('acao').value };
}

function nomeDoGarcom(codven, nomven) {
  if (!codven) return 'Sem garçom';
  return nomven ? `${nomven} (${codven})` : codven;
}

function preencherOpcoes(select, opcoes, escolhida) {
  const primeira = select.options[0];
  select.replaceChildren(primeira);
  for (const [valor, texto] of opcoes) {
    const o = elemento('option', '', texto);
    o.value = valor;
    select.append(o);
  }
  select.value = opcoes.some(([v]) => v === escolhida) ? escolhida : '';
}

function mudanca(r) {
  const p = elemento('p', 'mudanca');
  const a = r.antes;
  const d = r.depois;
  const partes = [];
  if (a && d) {
    if (a.qtdpro !== d.qtdpro) partes.push(['Qtd.', quantidade.format(a.qtdpro), quantidade.format(d.qtdpro)]);
    if (a.obs !== d.obs) partes.push(['Obs.', a.obs || '—', d.obs || '—']);
    if (a.valtot !== d.valtot) partes.push(['Total', dinheiro.format(a.valtot), dinheiro.format(d.valtot)]);
  } else if (a) {
    partes.push(['Era', `${quantidade.format(a.qtdpro)}× ${a.nompro}` + (a.obs ? ` · ${a.obs}` : ''), dinheiro.format(a.valtot)]);
  } else if (d) {
    partes.push(['', `${quantidade.format(d.qtdpro)}× ${d.nompro}` + (d.obs ? ` · ${d.obs}` : ''), dinheiro.format(d.valtot)]);
  }
  partes.forEach(([rotulo, antes, depois], i) => {
    if (i > 0) p.append(' · ');
    if (rotulo) p.append(`${rotulo} `);
    if (a && d) {
      p.append(elemento('del', '', antes), ' → ', elemento('ins', '', depois));
    } else {
      p.append(antes, ' · ', depois);
    }
  });
  return partes.length ? p : null;
}

function linhaDoRegistro(r) {
  const li = elemento('li', 'registro');
  li.dataset.testid = `registro-${r.id}`;
  li.dataset.acao = r.acao;
  li.append(elemento('span', 'hora', r.hora));
  li.append(elemento('span', `selo ${r.acao}`, ROTULOS[r.acao] || r.acao));
  const oQue = elemento('div', 'o-que');
  const titulo = elemento('strong', '', [
    r.mesa !== null ? `Mesa ${r.mesa}` : '',
    r.item !== null ? `item ${r.item}` : '',
    (r.antes || r.depois || {}).nompro || '',
  ].filter(Boolean).join(' · '));
  oQue.append(titulo);
  const m = mudanca(r);
  if (m) oQue.append(m);
  if (r.detalhe) oQue.append(elemento('p', 'mudanca', r.detalhe));
  if (r.motivo) oQue.append(elemento('p', 'motivo', `Motivo: ${r.motivo}`));
  li.append(oQue);
  const quem = elemento('div', 'quem');
  quem.append(elemento('strong', '', nomeDoGarcom(r.codven, r.nomven)));
  quem.append(elemento('span', '', r.autor === 'device' ? `aparelho ${r.endereco}` : r.endereco));
  li.append(quem);
  return li;
}

function mostrar(dados) {
  preencherOpcoes($('garcom'), dados.garcons.map((g) => [g.codven, nomeDoGarcom(g.codven, g.nomven)]), dados.garcom);
  preencherOpcoes($('acao'), dados.acoes.map((a) => [a, ROTULOS[a] || a]), dados.acao);

  const totais = $('totais');
  totais.replaceChildren();
  for (const g of dados.garcons) {
    const tr = elemento('tr', g.codven === dados.garcom && dados.garcom ? 'escolhido' : '');
    tr.dataset.testid = `total-${g.codven || 'sem'}`;
    tr.append(elemento('td', '', nomeDoGarcom(g.codven, g.nomven)));
    // Each figure carries its label too: the phone's layout shows it above the figure.
    const figuras = [
      ['Cancelamentos', g.cancelamentos ? 'num alerta' : 'num', String(g.cancelamentos)],
      ['Valor cancelado', 'num', dinheiro.format(g.valor_cancelado)],
      ['Alterações', 'num', String(g.alteracoes)],
      ['Registros', 'num', String(g.acoes)],
    ];
    for (const [rotulo, classe, texto] of figuras) {
      const td = elemento('td', classe, texto);
      td.dataset.rotulo = rotulo;
      tr.append(td);
    }
    totais.append(tr);
  }
  if (!dados.garcons.length) {
    const tr = elemento('tr');
    const td = elemento('td', 'vazio', 'Nenhum registro neste dia.');
    td.colSpan = 5;
    tr.append(td);
    totais.append(tr);
  }

  const lista = $('registros');
  lista.replaceChildren(...dados.linhas.map(linhaDoRegistro));
  if (!dados.linhas.length) lista.append(elemento('li', 'vazio', 'Nada a mostrar com estes filtros.'));
  $('contagem').textContent = `(${dados.linhas.length}${dados.truncado ? '+, o dia tem mais' : ''})`;
  lista.dataset.state = 'pronto';
}

let pedido = 0;
async function carregar() {
  const f = filtros();
  history.replaceState(null, '', `#${new URLSearchParams(Object.entries(f).filter(([, v]) => v))}`);
  const csv = endereco('api/auditoria.csv', f);
  $('csv').href = csv.pathname + csv.search;
  const meu = ++pedido;
  $('registros').dataset.state = 'carregando';
  $('aviso').textContent = '';
  try {
    const resposta = await fetch(endereco('api/auditoria', f), { cache: 'no-store' });
    const dados = await resposta.json().catch(() => ({ erro: `O servidor respondeu ${resposta.status}.` }));
    if (meu !== pedido) return;
    if (!resposta.ok) throw new Error(dados.erro || `O servidor respondeu ${resposta.status}.`);
    mostrar(dados);
  } catch (e) {
    if (meu !== pedido) return;
    $('aviso').textContent = e instanceof TypeError ? 'Servidor inacessível.' : e.message;
    $('registros').dataset.state = 'erro';
  }
}

function iniciar() {
  const inicial = new URLSearchParams(location.hash.slice(1));
  $('dia').value = inicial.get('dia') || hoje();
  for (const nome of ['garcom', 'acao']) {
    const valor = inicial.get(nome);
    if (valor) {
      const o = elemento('option', '', valor);
      o.value = valor;
      $(nome).append(o);
      $(nome).value = valor;
    }
  }
  $('filtros').addEventListener('change', carregar);
  $('filtros').addEventListener('submit', (e) => { e.preventDefault(); carregar(); });
  carregar();
}

// --- Stations and routes ------------------------------------------------------

const SISTEMA = 'impressora da cozinha (sistema)';
let layout = { estacoes: [], rotas: {} };
let grupos = [];

function opcao(valor, texto, escolhida) {
  const o = elemento('option', '', texto);
  o.value = valor;
  o.selected = valor === escolhida;
  return o;
}

function campo(rotulo, controle, classe) {
  const div = elemento('div', `campo ${classe || ''}`);
  const id = `c${Math.random().toString(36).slice(2)}`;
  controle.id = id;
  const l = elemento('label', '', rotulo);
  l.htmlFor = id;
  div.append(l, controle);
  return div;
}

function entrada(tipo, valor, nome) {
  const i = document.createElement('input');
  i.type = tipo;
  i.dataset.campo = nome;
  if (tipo === 'checkbox') i.checked = valor; else i.value = valor;
  return i;
}

// A station renamed takes its routes and the fallbacks naming it along.
function renomear(antigo, novo) {
  if (!antigo) return;  // a new station: nothing named it yet
  for (const e of layout.estacoes) if (e.reserva === antigo) e.reserva = novo;
  for (const [g, nome] of Object.entries(layout.rotas)) if (nome === antigo) layout.rotas[g] = novo;
}

function cartaoDaEstacao(e, i) {
  const f = elemento('fieldset', 'estacao');
  f.dataset.indice = String(i);
  f.append(elemento('legend', '', e.nome || `Estação ${i + 1}`));
  const nome = entrada('text', e.nome, 'nome');
  nome.maxLength = 40;
  nome.required = true;
  nome.addEventListener('change', () => {
    const novo = nome.value.trim();
    renomear(e.nome, novo);
    e.nome = novo;
    desenharEstacoes();
  });
  const modelo = entrada('number', String(e.modelo), 'modelo');
  modelo.min = '0';
  modelo.inputMode = 'numeric';
  modelo.addEventListener('input', () => { e.modelo = Number(modelo.value || 0); });
  const porta = entrada('text', e.porta, 'porta');
  porta.placeholder = 'TCP:10.0.0.5:9100';
  porta.spellcheck = false;
  porta.addEventListener('input', () => { e.porta = porta.value.trim(); });
  const reserva = document.createElement('select');
  reserva.dataset.campo = 'reserva';
  reserva.append(opcao('', 'Nenhuma', e.reserva));
  for (const outra of layout.estacoes) if (outra !== e && outra.nome) reserva.append(opcao(outra.nome, outra.nome, e.reserva));
  reserva.addEventListener('change', () => { e.reserva = reserva.value; });
  const tela = entrada('checkbox', e.tela, 'tela');
  tela.addEventListener('change', () => { e.tela = tela.checked; });
  const remover = elemento('button', 'botao perigo remover', 'Remover');
  remover.type = 'button';
  remover.addEventListener('click', () => {
    layout.estacoes.splice(i, 1);
    renomear(e.nome, '');
    for (const [g, nome] of Object.entries(layout.rotas)) if (!nome) delete layout.rotas[g];
    desenharEstacoes();
  });
  const grade = elemento('div', 'grade-estacao');
  grade.append(campo('Nome', nome, 'largo'), campo('Modelo', modelo),
    campo('Porta', porta, 'largo'), campo('Reserva', reserva));
  const marca = elemento('label', 'marca');
  marca.append(tela, ' Tem tela');
  grade.append(marca, remover);
  f.append(grade);
  return f;
}

function desenharEstacoes() {
  const lista = $('estacoes-lista');
  lista.replaceChildren(...layout.estacoes.map(cartaoDaEstacao));
  if (!layout.estacoes.length) lista.append(elemento('p', 'vazio', 'Nenhuma estação: tudo vai para a ' + SISTEMA + '.'));
  const rotas = $('rotas');
  rotas.replaceChildren();
  for (const g of grupos) {
    const sel = document.createElement('select');
    sel.dataset.codgru = g.codgru;
    sel.append(opcao('', SISTEMA, layout.rotas[g.codgru] || ''));
    for (const e of layout.estacoes) if (e.nome) sel.append(opcao(e.nome, e.nome, layout.rotas[g.codgru] || ''));
    sel.addEventListener('change', () => {
      if (sel.value) layout.rotas[g.codgru] = sel.value; else delete layout.rotas[g.codgru];
    });
    rotas.append(campo(`${g.nomgru || 'Grupo'} (${g.codgru})`, sel, 'rota'));
  }
  if (!grupos.length) rotas.append(elemento('p', 'vazio', 'A loja não tem grupos de produtos.'));
}

function doServidor(dados) {
  layout = {
    estacoes: dados.estacoes.map((e) => ({
      nome: e.nome, modelo: e.modelo || 0, porta: e.porta || '', reserva: e.reserva || '', tela: !!e.tela,
    })),
    rotas: Object.fromEntries(dados.rotas.map((r) => [r.codgru, r.estacao])),
  };
}

async function pedir(caminho, opcoes) {
  const resposta = await fetch(endereco(caminho, {}), { cache: 'no-store', ...opcoes });
  const dados = await resposta.json().catch(() => ({ erro: `O servidor respondeu ${resposta.status}.` }));
  if (!resposta.ok) throw new Error(dados.erro || `O servidor respondeu ${resposta.status}.`);
  return dados;
}

function falha(e) { return e instanceof TypeError ? 'Servidor inacessível.' : e.message; }

async function carregarEstacoes() {
  const form = $('form-estacoes');
  form.dataset.state = 'carregando';
  $('aviso-estacoes').textContent = '';
  $('ok-estacoes').textContent = '';
  try {
    const [estacoes, gruposDaLoja] = await Promise.all([pedir('api/estacoes'), pedir('api/grupos')]);
    grupos = gruposDaLoja;
    doServidor(estacoes);
    desenharEstacoes();
    form.dataset.state = 'pronto';
  } catch (e) {
    $('aviso-estacoes').textContent = falha(e);
    form.dataset.state = 'erro';
  }
}

async function salvarEstacoes(evento) {
  evento.preventDefault();
  const form = $('form-estacoes');
  form.dataset.state = 'salvando';
  $('aviso-estacoes').textContent = '';
  $('ok-estacoes').textContent = '';
  const corpo = {
    estacoes: layout.estacoes.map((e) => ({ ...e, reserva: e.reserva || undefined })),
    rotas: Object.entries(layout.rotas).map(([codgru, estacao]) => ({ codgru, estacao })),
  };
  try {
    doServidor(await pedir('api/estacoes', {
      method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(corpo),
    }));
    desenharEstacoes();
    $('ok-estacoes').textContent = 'Estações e rotas salvas.';
    form.dataset.state = 'salvo';
  } catch (e) {
    // Refused: nothing changed on the server; the form keeps what was typed.
    $('aviso-estacoes').textContent = `Não foi salvo: ${falha(e)}`;
    form.dataset.state = 'recusado';
  }
}

// --- Printers ------------------------------------------------------------------

const ESTADOS = {
  pronta: ['Pronta', 'bom'],
  com_problema: ['Com problema', 'ruim'],
  sem_resposta: ['Não respondeu', 'atencao'],
  inacessivel: ['Inacessível', 'ruim'],
  nao_consultada: ['Porta sem status', 'neutro'],
};
const RESULTADOS = { confirmed: 'Impresso', sent: 'Enviado', failed: 'Falhou', in_doubt: 'Em dúvida' };

async function imprimir(caminho, corpo, saida) {
  saida.className = 'resultado';
  saida.textContent = 'Imprimindo…';
  try {
    const r = await pedir(caminho, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(corpo),
    });
    saida.textContent = r.impresso ? `A impressora aceitou (${RESULTADOS[r.resultado] || r.resultado}).` : `Não imprimiu: ${r.resultado}`;
    saida.classList.add(r.impresso ? 'bom' : 'ruim');
  } catch (e) {
    saida.textContent = falha(e);
    saida.classList.add('ruim');
  }
  saida.dataset.state = 'pronto';
  carregarImpressoras();
}

function tabelaDeTrabalhos(p, saida) {
  if (!p.trabalhos.length) return elemento('p', 'vazio', 'Nenhum trabalho no diário.');
  const t = elemento('table', 'trabalhos');
  const cab = elemento('tr');
  for (const c of ['Quando', 'Tipo', 'Mesa', 'Resultado', '']) cab.append(elemento('th', '', c));
  t.append(elemento('thead'), elemento('tbody'));
  t.tHead.append(cab);
  for (const j of p.trabalhos) {
    const tr = elemento('tr');
    tr.dataset.id = String(j.id);
    tr.dataset.tipo = j.tipo;
    const resultado = (RESULTADOS[j.resultado] || j.resultado) + (j.reimpressao ? ' · reimpressão' : '');
    const celulas = [['Quando', j.quando.slice(5).replace('-', '/')], ['Tipo', j.tipo], ['Mesa', j.mesa ?? '—'], ['Resultado', resultado]];
    for (const [rotulo, texto] of celulas) {
      const td = elemento('td', '', String(texto));
      td.dataset.rotulo = rotulo;
      tr.append(td);
    }
    const td = elemento('td', 'acao');
    if (j.causa) tr.cells[3].append(elemento('span', 'causa', j.causa));
    if (j.reimprimivel) {
      const b = elemento('button', 'botao pequeno reimprimir', 'Reimprimir');
      b.type = 'button';
      b.addEventListener('click', () => imprimir('api/impressoras/reimprimir', { id: j.id }, saida));
      td.append(b);
    }
    tr.append(td);
    t.tBodies[0].append(tr);
  }
  return t;
}

function cartaoDaImpressora(p) {
  const c = elemento('article', 'impressora');
  c.dataset.estacao = p.estacao ?? '';
  const [rotulo, tom] = ESTADOS[p.estado] || [p.estado, 'neutro'];
  const topo = elemento('div', 'topo-impressora');
  const nome = elemento('div');
  nome.append(elemento('h3', '', p.estacao ?? 'Cozinha (sistema)'),
    elemento('p', 'meta', `${p.impressora} · ${p.porta || 'sem porta'}`));
  topo.append(nome, elemento('span', `estado ${tom}`, rotulo));
  c.append(topo);
  if (p.causa) c.append(elemento('p', 'causa', p.causa));
  if (p.ultimo_aviso && p.ultimo_aviso !== 'ok') c.append(elemento('p', 'causa', `Última impressão: ${p.ultimo_aviso}`));
  const saida = elemento('p', 'resultado');
  saida.setAttribute('role', 'status');
  const teste = elemento('button', 'botao secundario teste', 'Imprimir página de teste');
  teste.type = 'button';
  teste.addEventListener('click', () => imprimir('api/impressoras/teste', { estacao: p.estacao }, saida));
  c.append(teste, saida, elemento('h4', '', 'Últimos trabalhos'), tabelaDeTrabalhos(p, saida));
  return c;
}

let consulta = 0;
async function carregarImpressoras() {
  const lista = $('impressoras');
  const minha = ++consulta;
  lista.dataset.state = 'carregando';
  $('aviso-impressoras').textContent = '';
  try {
    const dados = await pedir('api/impressoras');
    if (minha !== consulta) return;
    // A result just printed stays in view while the cards are redrawn.
    const resultados = new Map([...lista.querySelectorAll('.impressora')].map((c) => [c.dataset.estacao, c.querySelector('.resultado')]));
    lista.replaceChildren(...dados.impressoras.map(cartaoDaImpressora));
    for (const c of lista.querySelectorAll('.impressora')) {
      const antes = resultados.get(c.dataset.estacao);
      if (antes && antes.textContent) c.querySelector('.resultado').replaceWith(antes);
    }
    if (!dados.diario) $('aviso-impressoras').textContent = 'O diário de impressão está desligado (sem banco de dados local).';
    lista.dataset.state = 'pronto';
  } catch (e) {
    if (minha !== consulta) return;
    $('aviso-impressoras').textContent = falha(e);
    lista.dataset.state = 'erro';
  }
}

// --- Sections ------------------------------------------------------------------

const PAINEIS = {
  auditoria: ['Auditoria do dia', 'Cancelamentos, alterações e impressões, por garçom.', carregar],
  estacoes: ['Estações e rotas', 'Para qual impressora vai cada grupo de produtos.', carregarEstacoes],
  impressoras: ['Impressoras da cozinha', 'Como estão agora, e o que imprimiram por último.', carregarImpressoras],
};

function abrir(painel, carregarDados) {
  for (const nome of Object.keys(PAINEIS)) {
    $(`painel-${nome}`).hidden = nome !== painel;
    $(`aba-${nome}`).setAttribute('aria-pressed', String(nome === painel));
  }
  const [titulo, subtitulo, carregarPainel] = PAINEIS[painel];
  $('titulo').textContent = titulo;
  $('subtitulo').textContent = subtitulo;
  document.title = `${titulo} · Dazavud`;
  if (carregarDados) carregarPainel();
}

for (const aba of document.querySelectorAll('.aba')) aba.addEventListener('click', () => abrir(aba.dataset.painel, true));
$('adicionar-estacao').addEventListener('click', () => {
  layout.estacoes.push({ nome: '', modelo: 1, porta: '', reserva: '', tela: false });
  desenharEstacoes();
  $('estacoes-lista').lastElementChild.querySelector('[data-campo="nome"]').focus();
});
$('form-estacoes').addEventListener('submit', salvarEstacoes);
$('atualizar-impressoras').addEventListener('click', carregarImpressoras);

iniciar();
