-- A back office other than db/schema.sql: the columns the server needs, in
-- another order and partly of other types, beside extra columns of its own
-- (a closing date that is a timestamp here, no row id on the tables and their
-- preferences, add-on items named and priced in columns of their own), and a
-- little of the demo restaurant in it, a closed table included.
-- Loaded into an empty database by tests/api/contract_test.cpp.

SET client_min_messages = warning;

CREATE SEQUENCE arqmesas_id_seq;
CREATE SEQUENCE arqmesasitens_id_seq;
CREATE SEQUENCE arqmesasadicionais_id_seq;
CREATE SEQUENCE arqmesaspreferencias_id_seq;

CREATE TABLE arqmesas (
    numpessoas   integer DEFAULT 1,
    codmesa      integer,
    sitmesa      varchar(1),
    codcli       text,
    nomcli       text,
    databe       date,
    horabe       text,
    datfec       timestamp,
    vrtotal      double precision DEFAULT 0,
    vracrescimo  double precision,
    vrdesconto   double precision,
    vrliquido    double precision,
    vrservico    numeric(15,2) DEFAULT 0,
    codven       text,
    nomven       text,
    garcomfecha  text
);

CREATE TABLE arqmesasitens (
    codmesa    integer,
    id         integer NOT NULL DEFAULT nextval('arqmesasitens_id_seq'),
    idlan      integer,
    codgru     text,
    codpro     text,
    nompro     text,
    qtdpro     double precision,
    numfab     text,
    valbai     double precision,
    valtot     double precision,
    sitlan     text,
    codven     text,
    nomven     text,
    horite     text,
    unipro     text,
    databe     date,
    preven     double precision,
    obs        text,
    impresso   varchar(1) DEFAULT 'N',
    comissao   numeric(15,2),
    idcozinha  integer
);

CREATE TABLE arqmesasadicionais (
    iditemmesa       integer,
    id               integer NOT NULL DEFAULT nextval('arqmesasadicionais_id_seq'),
    codmesa          integer,
    idadicionalitem  integer,
    qtdade           integer DEFAULT 1,
    nompro           text,
    valor            double precision,
    lancadoem        timestamp DEFAULT '2026-12-16 12:00:00'
);

CREATE TABLE arqmesaspreferencias (
    iditemmesa         integer,
    codmesa            integer,
    idpreferenciaitem  integer,
    descricao          text,
    ordem              integer DEFAULT 0
);

CREATE TABLE arqgru (
    id                      integer,
    icone                   text,
    codgru                  text,
    nomgru                  text,
    sequencia               integer,
    comvista                double precision,
    comprazo                double precision,
    cfop                    text,
    venestzerado            text,
    imobilizado             text,
    codpla                  text,
    codpladepreciacao       text,
    codpladesp              text,
    perdepreanual           double precision,
    permitirvendapdvqdodav  text
);

CREATE TABLE arqest (
    id           integer,
    ncm          varchar(8),
    codgru       text,
    codpro       text,
    nompro       text,
    numfab       text,
    unipro       text,
    preven       double precision,
    precom       double precision,
    precus       double precision,
    precus2      double precision,
    ativo        text,
    nommar       text,
    estatu       double precision,
    idadicional  integer,
    foto         bytea
);

CREATE TABLE arqadicionais (id integer, titulo text, obrigatorio boolean);
CREATE TABLE arqadicionaisitens (
    id           integer,
    idadicional  integer,
    descricao    text,
    preco        numeric(15,2),
    ordem        integer,
    disponivel   boolean
);
CREATE TABLE arqpreferencias (
    id         integer,
    codpro     text,
    codgru     text,
    texto      text,
    cozinha    boolean
);

CREATE TABLE arqven (comissao numeric(15,2), nomven text, codven text, ativo boolean);
CREATE TABLE arqmotoristas (nommot text, id integer, cnh text);

CREATE TABLE arqusuarios (
    email                   text,
    id                      integer,
    codusu                  integer,
    nomusu                  text,
    senusu                  text,
    habsgc                  boolean,
    habsiscai               boolean,
    haborcam                boolean,
    blqfechavenda           boolean,
    ajuregponto             boolean,
    libcliblq               boolean,
    libdesven               boolean,
    xhabeditarprecocliente  boolean,
    veroutroscx             text,
    xperabrircaixa          boolean,
    xhablibdevaposdias      boolean,
    naoversaldocaixa        boolean,
    ususuper                text,
    usubloq                 text,
    acessomobile            text,
    mantertreeviewvisivel   text,
    grauadministrativo      integer,
    idfun                   integer,
    senusumd5               text,
    codven                  text,
    xlibacessocontabanco    text,
    idimportacao            integer,
    idempusu                integer,
    xtempobloqueiosistema   integer,
    gestorestoque           text,
    xperemitirnf            text,
    codbarlib               text,
    ctrsenlib               text,
    idmotorista             integer
);

CREATE TABLE sistema (
    versao                        text,
    xnomempresa                   text,
    xendemp                       text,
    xbaiemp                       text,
    xmunemp                       text,
    codmun                        text,
    xestemp                       text,
    xfonemp                       text,
    xcnpjemp                      text,
    xinsemp                       text,
    xcepemp                       text,
    gradeorcamento                text,
    tipmainmenu                   integer,
    lancartefnocx                 text,
    lancartefdocaut               text,
    xhabcondicial                 text,
    xnivel                        text,
    xpermitirprecosuperirdonivel  text,
    xtravarestoqueneg             text,
    xatucadastrocliprazo          integer,
    xliberarclienteorcam          text,
    xdavcalcdevlimite             text,
    verclidesatualizado           text,
    xhabctb                       text,
    codplaest                     text,
    codplaestalmoxarifado         text,
    codplaestfalta                text,
    codplaestsobra                text,
    xvisniv1                      text,
    xvisniv2                      text,
    xvisniv3                      text,
    xvisniv4                      text,
    xqtdmesasrest                 integer,
    xidmodeloimpcozinha           integer,
    xportaimpcozinha              text
);

CREATE TABLE sistemaos (
    id                           integer,
    xnommaq                      text,
    modelo_imp_cupom_nao_fiscal  integer,
    porta_imp_cupom_nao_fiscal   text,
    gaveta                       boolean
);

INSERT INTO arqmesas (numpessoas, codmesa, sitmesa, codcli, nomcli, databe, horabe, datfec,
                      vrtotal, vracrescimo, vrdesconto, vrliquido, vrservico, codven, nomven,
                      garcomfecha)
    VALUES (4, 3, 'F', '000123', 'MARIA', '2026-12-15', '12:10:00', '2026-12-15 14:02:00',
            34.9, 0, 0, 34.9, 3.49, '5', 'ANA', 'BRUNO');
INSERT INTO arqgru (id, icone, codgru, nomgru, sequencia, comvista, comprazo, cfop, venestzerado,
                    imobilizado, codpla, perdepreanual, permitirvendapdvqdodav)
    VALUES (2, 'lanche.png', '0002', 'LANCHES', 2, 0, 0, '5102', 'S', 'N', '1.1.04.01', 0, 'S');
INSERT INTO arqest VALUES
    (5, '21069090', '0002', '000010', 'X-BURGUER', 'XB01', 'UN', 24.9, 9, 10.5, 10.5, 'S', 'CASA',
     0, 1, '\x89504e47');
INSERT INTO arqadicionais VALUES (1, 'ADICIONAIS DE LANCHE', false);
INSERT INTO arqadicionaisitens VALUES (1, 1, 'BACON', 4, 1, true), (2, 1, 'OVO', 2.5, 2, false);
INSERT INTO arqpreferencias VALUES (1, '000010', '0002', 'SEM CEBOLA', true);
INSERT INTO arqven VALUES (5, 'ANA', '001', true);
INSERT INTO arqusuarios (email, id, codusu, nomusu, senusu, acessomobile, codven)
    VALUES ('ana@example.com', 2, 5, 'ANA', '1234', 'S', '001');
INSERT INTO sistema (versao, xnomempresa, xqtdmesasrest) VALUES ('7.1', 'OUTRO RESTAURANTE', 10);
