-- The back-office tables, columns, sequences and defaults this server relies on.
-- The back office owns the real database; this file builds test and demo stores
-- that look like it. Codes are zero-padded texts, money values numeric(15,4).

SET client_min_messages = warning;

-- Table orders ---------------------------------------------------------------

CREATE SEQUENCE arqmesas_id_seq;
CREATE SEQUENCE arqmesasitens_id_seq;
CREATE SEQUENCE arqmesasadicionais_id_seq;
CREATE SEQUENCE arqmesaspreferencias_id_seq;

-- codmesa is deliberately not unique: the back office allows a number twice.
CREATE TABLE arqmesas (
    id           integer NOT NULL DEFAULT nextval('arqmesas_id_seq') PRIMARY KEY,
    codmesa      integer,
    databe       date,
    horabe       varchar(8),
    codcli       varchar(6),
    nomcli       varchar(60),
    sitmesa      char(1),
    vrtotal      numeric(15,4) DEFAULT 0,
    vracrescimo  numeric(15,4) DEFAULT 0,
    vrdesconto   numeric(15,4) DEFAULT 0,
    vrliquido    numeric(15,4) DEFAULT 0,
    codven       varchar(10),
    nomven       varchar(60),
    datfec       date,
    horfec       varchar(8)
);
ALTER SEQUENCE arqmesas_id_seq OWNED BY arqmesas.id;
CREATE INDEX arqmesas_codmesa ON arqmesas (codmesa);

CREATE TABLE arqmesasitens (
    id        integer NOT NULL DEFAULT nextval('arqmesasitens_id_seq') PRIMARY KEY,
    idlan     integer,
    codmesa   integer,
    codgru    varchar(4),
    codpro    varchar(6),
    nompro    varchar(50),
    qtdpro    numeric(15,4) DEFAULT 0,
    numfab    varchar(20),
    valbai    numeric(15,4) DEFAULT 0,
    valtot    numeric(15,4) DEFAULT 0,
    sitlan    char(1),
    codven    varchar(10),
    nomven    varchar(60),
    horite    varchar(20),
    unipro    varchar(6),
    databe    date,
    preven    numeric(15,4) DEFAULT 0,
    obs       varchar(250),
    impresso  char(1) DEFAULT 'N'
);
ALTER SEQUENCE arqmesasitens_id_seq OWNED BY arqmesasitens.id;
CREATE INDEX arqmesasitens_codmesa ON arqmesasitens (codmesa);

CREATE TABLE arqmesasadicionais (
    id               integer NOT NULL DEFAULT nextval('arqmesasadicionais_id_seq') PRIMARY KEY,
    codmesa          integer,
    iditemmesa       integer,
    idadicionalitem  integer,
    nompro           varchar(60),
    valor            numeric(15,4) DEFAULT 0
);
ALTER SEQUENCE arqmesasadicionais_id_seq OWNED BY arqmesasadicionais.id;
CREATE INDEX arqmesasadicionais_item ON arqmesasadicionais (iditemmesa);

CREATE TABLE arqmesaspreferencias (
    id                 integer NOT NULL DEFAULT nextval('arqmesaspreferencias_id_seq') PRIMARY KEY,
    codmesa            integer,
    iditemmesa         integer,
    idpreferenciaitem  integer,
    descricao          varchar(60)
);
ALTER SEQUENCE arqmesaspreferencias_id_seq OWNED BY arqmesaspreferencias.id;
CREATE INDEX arqmesaspreferencias_item ON arqmesaspreferencias (iditemmesa);

-- Catalogue --------------------------------------------------------------------

CREATE TABLE arqgru (
    id                      serial PRIMARY KEY,
    codgru                  varchar(4) NOT NULL,
    nomgru                  varchar(35),
    sequencia               integer,
    comvista                numeric(15,4) DEFAULT 0,
    comprazo                numeric(15,4) DEFAULT 0,
    cfop                    varchar(5),
    venestzerado            char(1) DEFAULT 'S',
    imobilizado             char(1) DEFAULT 'N',
    codpla                  varchar(20),
    codpladepreciacao       varchar(20),
    codpladesp              varchar(20),
    perdepreanual           numeric(15,4) DEFAULT 0,
    permitirvendapdvqdodav  char(1) DEFAULT 'N'
);
CREATE INDEX arqgru_codgru ON arqgru (codgru);

CREATE TABLE arqadicionais (
    id         serial PRIMARY KEY,
    descricao  varchar(60),
    qtdmaxima  integer DEFAULT 0,
    ativo      char(1) DEFAULT 'S'
);

CREATE TABLE arqadicionaisitens (
    id           serial PRIMARY KEY,
    idadicional  integer,
    nompro       varchar(60),
    valor        numeric(15,4) DEFAULT 0,
    ativo        char(1) DEFAULT 'S'
);
CREATE INDEX arqadicionaisitens_grupo ON arqadicionaisitens (idadicional);

CREATE TABLE arqest (
    id           serial PRIMARY KEY,
    codgru       varchar(4),
    codpro       varchar(6),
    nompro       varchar(65),
    numfab       varchar(20),
    codbar       varchar(14),
    unipro       varchar(2),
    preven       numeric(15,4) DEFAULT 0,
    precom       numeric(15,4) DEFAULT 0,
    precus       numeric(15,4) DEFAULT 0,
    precus2      numeric(15,4) DEFAULT 0,
    ativo        char(1) DEFAULT 'S',
    nommar       varchar(40),
    estatu       numeric(15,3) DEFAULT 0,
    idadicional  integer,
    datcad       date,
    datalt       timestamp
);
CREATE INDEX arqest_codigo ON arqest (codgru, codpro);

CREATE TABLE arqpreferencias (
    id         serial PRIMARY KEY,
    codgru     varchar(4),
    codpro     varchar(6),
    descricao  varchar(60)
);
CREATE INDEX arqpreferencias_produto ON arqpreferencias (codgru, codpro);

-- People -------------------------------------------------------------------------

CREATE TABLE arqven (
    codven    varchar(3) PRIMARY KEY,
    nomven    varchar(40),
    comissao  numeric(15,4) DEFAULT 0
);

CREATE TABLE arqmotoristas (
    id      serial PRIMARY KEY,
    nommot  varchar(60),
    placa   varchar(8)
);

CREATE TABLE arqusuarios (
    codusu                  integer NOT NULL,
    nomusu                  varchar(40),
    senusu                  varchar(20),
    habsgc                  boolean DEFAULT false,
    habsiscai               boolean DEFAULT false,
    haborcam                boolean DEFAULT false,
    blqfechavenda           boolean DEFAULT false,
    ajuregponto             boolean DEFAULT false,
    libcliblq               boolean DEFAULT false,
    libdesven               boolean DEFAULT false,
    xhabeditarprecocliente  boolean DEFAULT false,
    veroutroscx             char(1) DEFAULT 'N',
    xperabrircaixa          boolean DEFAULT false,
    xhablibdevaposdias      boolean DEFAULT false,
    naoversaldocaixa        boolean DEFAULT false,
    ususuper                char(1) DEFAULT 'N',
    usubloq                 char(1) DEFAULT 'N',
    id                      serial PRIMARY KEY,
    acessomobile            char(1) DEFAULT 'N',
    mantertreeviewvisivel   char(1) DEFAULT 'N',
    grauadministrativo      integer DEFAULT 0,
    idfun                   integer,
    senusumd5               varchar(32),
    codven                  varchar(3),
    xlibacessocontabanco    char(1) DEFAULT 'N',
    idimportacao            integer,
    idempusu                integer,
    xtempobloqueiosistema   integer DEFAULT 0,
    gestorestoque           char(1) DEFAULT 'N',
    xperemitirnf            char(1) DEFAULT 'N',
    codbarlib               varchar(20),
    ctrsenlib               char(1) DEFAULT 'N',
    idmotorista             integer
);
CREATE INDEX arqusuarios_codusu ON arqusuarios (codusu);

-- Machine set-up -------------------------------------------------------------------

CREATE TABLE sistema (
    id                            serial PRIMARY KEY,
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
    gradeorcamento                char(1) DEFAULT 'N',
    tipmainmenu                   integer DEFAULT 0,
    lancartefnocx                 char(1) DEFAULT 'N',
    lancartefdocaut               char(1) DEFAULT 'N',
    xhabcondicial                 char(1) DEFAULT 'N',
    xnivel                        varchar(1),
    xpermitirprecosuperirdonivel  char(1) DEFAULT 'N',
    xtravarestoqueneg             char(1) DEFAULT 'N',
    xatucadastrocliprazo          integer DEFAULT 0,
    xliberarclienteorcam          char(1) DEFAULT 'N',
    xdavcalcdevlimite             char(1) DEFAULT 'N',
    verclidesatualizado           char(1) DEFAULT 'N',
    xhabctb                       char(1) DEFAULT 'N',
    codplaest                     varchar(20),
    codplaestalmoxarifado         varchar(20),
    codplaestfalta                varchar(20),
    codplaestsobra                varchar(20),
    xvisniv1                      char(1) DEFAULT 'S',
    xvisniv2                      char(1) DEFAULT 'N',
    xvisniv3                      char(1) DEFAULT 'N',
    xvisniv4                      char(1) DEFAULT 'N',
    xqtdmesasrest                 integer DEFAULT 0,
    xidmodeloimpcozinha           integer DEFAULT 0,
    xportaimpcozinha              varchar(120)
);

CREATE TABLE sistemaos (
    id                           serial PRIMARY KEY,
    xnommaq                      varchar(60),
    modelo_imp_cupom_nao_fiscal  integer DEFAULT 0,
    porta_imp_cupom_nao_fiscal   varchar(120)
);
