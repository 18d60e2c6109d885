// The admin page: one day of the audit trail, filtered by waiter and action.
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

iniciar();
