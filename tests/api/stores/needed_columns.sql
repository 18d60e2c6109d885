-- A back office that has nothing but what the server reads or writes: every
-- table with only its named columns, sequences and defaults (no row id where
-- the server never names one), and a little of the demo restaurant in it.
-- Loaded into an empty database by tests/api/contract_test.cpp.

SET client_min_messages = warning;

CREATE SEQUENCE arqmesas_id_seq;
CREATE SEQUENCE arqmesasitens_id_seq;
CREATE SEQUENCE arqmesasadicionais_id_seq;
CREATE SEQUENCE arqmesaspreferencias_id_seq;

CREATE TABLE arqmesas (
    codmesa      integer,
    databe       date,
    horabe       varchar(8),
    codcli       varchar(6),
    nomcli       varchar(60),
    sitmesa      char(1),
    vrtotal      numeric(15,4),
    vracrescimo  numeric(15,4),
    vrdesconto   numeric(15,4),
    vrliquido    numeric(15,4),
    codven       varchar(10),
    nomven       varchar(60)
);

CREATE TABLE arqmesasitens (
    id        integer,
    idlan     integer,
    codmesa   integer,
    codgru    varchar(4),
    codpro    varchar(6),
    nompro    varchar(50),
    qtdpro    numeric(15,4),
    numfab    varchar(20),
    valbai    numeric(15,4),
    valtot    numeric(15,4),
    sitlan    char(1),
    codven    varchar(10),
    nomven    varchar(60),
    horite    varchar(20),
    unipro    varchar(6),
    databe    date,
    preven    numeric(15,4),
    obs       varchar(250),
    impresso  char(1) DEFAULT 'N'
);

CREATE TABLE arqmesasadicionais (
    id               integer DEFAULT nextval('arqmesasadicionais_id_seq'),
    codmesa          integer,
    iditemmesa       integer,
    idadicionalitem  integer,
    nompro           varchar(60),
    valor            numeric(15,4)
);

CREATE TABLE arqmesaspreferencias (
    codmesa            integer,
    iditemmesa         integer,
    idpreferenciaitem  integer,
    descricao          varchar(60)
);

CREATE TABLE arqgru (
    codgru                  varchar(4),
    nomgru                  varchar(35),
    permitirvendapdvqdodav  char(1),
    sequencia               integer,
    comvista                numeric(15,4),
    comprazo                numeric(15,4),
    cfop                    varchar(5),
    venestzerado            char(1),
    id                      integer,
    imobilizado             char(1),
    codpla                  varchar(20),
    codpladepreciacao       varchar(20),
    codpladesp              varchar(20),
    perdepreanual           numeric(15,4)
);

CREATE TABLE arqest (
    id           integer,
    codgru       varchar(4),
    codpro       varchar(6),
    nompro       varchar(65),
    numfab       varchar(20),
    unipro       varchar(2),
    preven       numeric(15,4),
    precom       numeric(15,4),
    precus       numeric(15,4),
    precus2      numeric(15,4),
    ativo        char(1),
    nommar       varchar(40),
    estatu       numeric(15,3),
    idadicional  integer
);

CREATE TABLE arqadicionais (id integer);
CREATE TABLE arqadicionaisitens (idadicional integer);
CREATE TABLE arqpreferencias (codgru varchar(4), codpro varchar(6));

CREATE TABLE arqven (codven varchar(3), nomven varchar(40));
CREATE TABLE arqmotoristas (id integer, nommot varchar(60));

CREATE TABLE arqusuarios (
    codusu                  integer,
    nomusu                  varchar(40),
    senusu                  varchar(20),
    habsgc                  boolean,
    habsiscai               boolean,
    haborcam                boolean,
    blqfechavenda           boolean,
    ajuregponto             boolean,
    libcliblq               boolean,
    libdesven               boolean,
    xhabeditarprecocliente  boolean,
    veroutroscx             char(1),
    xperabrircaixa          boolean,
    xhablibdevaposdias      boolean,
    naoversaldocaixa        boolean,
    ususuper                char(1),
    usubloq                 char(1),
    id                      integer,
    acessomobile            char(1),
    mantertreeviewvisivel   char(1),
    grauadministrativo      integer,
    idfun                   integer,
    senusumd5               varchar(32),
    codven                  varchar(3),
    xlibacessocontabanco    char(1),
    idimportacao            integer,
    idempusu                integer,
    xtempobloqueiosistema   integer,
    gestorestoque           char(1),
    xperemitirnf            char(1),
    codbarlib               varchar(20),
    ctrsenlib               char(1),
    idmotorista             integer
);

CREATE TABLE sistema (
    xnomempresa                   varchar(60),
    xendemp                       varchar(60),
    xbaiemp                       varchar(40),
    xmunemp                       varchar(40),
    codmun                        varchar(7),
    xestemp                       varchar(2),
    xfonemp                       varchar(20),
    xcnpjemp                      varchar(18),
    xinsemp                       varchar(20),
    xcepemp                       varchar(9),
    gradeorcamento                char(1),
    tipmainmenu                   integer,
    lancartefnocx                 char(1),
    lancartefdocaut               char(1),
    xhabcondicial                 char(1),
    xnivel                        varchar(1),
    xpermitirprecosuperirdonivel  char(1),
    xtravarestoqueneg             char(1),
    xatucadastrocliprazo          integer,
    xliberarclienteorcam          char(1),
    xdavcalcdevlimite             char(1),
    verclidesatualizado           char(1),
    xhabctb                       char(1),
    codplaest                     varchar(20),
    codplaestalmoxarifado         varchar(20),
    codplaestfalta                varchar(20),
    codplaestsobra                varchar(20),
    xvisniv1                      char(1),
    xvisniv2                      char(1),
    xvisniv3                      char(1),
    xvisniv4                      char(1),
    xqtdmesasrest                 integer,
    xidmodeloimpcozinha           integer,
    xportaimpcozinha              varchar(120)
);

CREATE TABLE sistemaos (
    xnommaq                      varchar(60),
    modelo_imp_cupom_nao_fiscal  integer,
    porta_imp_cupom_nao_fiscal   varchar(120)
);

INSERT INTO arqgru VALUES
    ('0002', 'LANCHES', 'S', 2, 0, 0, '5102', 'S', 2, 'N', '1.1.04.01', NULL, NULL, 0);
INSERT INTO arqest VALUES
    (5, '0002', '000010', 'X-BURGUER', 'XB01', 'UN', 24.9, 9, 10.5, 10.5, 'S', 'CASA', 0, 1);
INSERT INTO arqadicionais VALUES (1);
INSERT INTO arqadicionaisitens VALUES (1), (1);
INSERT INTO arqpreferencias VALUES ('0002', '000010');
INSERT INTO arqven VALUES ('001', 'ANA');
INSERT INTO arqusuarios (codusu, nomusu, senusu, id, acessomobile, codven)
    VALUES (5, 'ANA', '1234', 2, 'S', '001');
INSERT INTO sistema (xnomempresa, xqtdmesasrest) VALUES ('RESTAURANTE MINIMO', 10);
