-- A small restaurant to try the server with: the catalogue, the staff and the
-- printers. Load it on top of db/schema.sql. The machine row's name is a
-- placeholder that scripts/demo replaces with this machine's name.

SET client_min_messages = warning;

INSERT INTO arqgru (codgru, nomgru, sequencia, comvista, comprazo, cfop, venestzerado,
                    imobilizado, codpla, codpladepreciacao, codpladesp, perdepreanual,
                    permitirvendapdvqdodav) VALUES
    ('0001', 'BEBIDAS',    1, 0, 0, '5102', 'S', 'N', '1.1.04.01', NULL, NULL, 0, 'S'),
    ('0002', 'LANCHES',    2, 0, 0, '5102', 'S', 'N', '1.1.04.01', NULL, NULL, 0, 'S'),
    ('0003', 'PRATOS',     3, 0, 0, '5102', 'S', 'N', '1.1.04.01', NULL, NULL, 0, 'S'),
    ('0004', 'SOBREMESAS', 4, 0, 0, '5102', 'S', 'N', '1.1.04.01', NULL, NULL, 0, 'S'),
    ('0099', 'INSUMOS',    9, 0, 0, '5102', 'N', 'N', '1.1.04.02', NULL, NULL, 0, 'N');

INSERT INTO arqadicionais (id, descricao, qtdmaxima, ativo) VALUES
    (1, 'ADICIONAIS DE LANCHE', 5, 'S'),
    (2, 'ACOMPANHAMENTOS',      2, 'S');
SELECT setval('arqadicionais_id_seq', 2);

INSERT INTO arqadicionaisitens (idadicional, nompro, valor, ativo) VALUES
    (1, 'BACON',          4.0000, 'S'),
    (1, 'OVO',            2.5000, 'S'),
    (1, 'QUEIJO CHEDDAR', 3.5000, 'S'),
    (2, 'BATATA FRITA',   9.9000, 'S'),
    (2, 'SALADA',         6.0000, 'S');

INSERT INTO arqest (codgru, codpro, nompro, numfab, codbar, unipro, preven, precom, precus,
                    precus2, ativo, nommar, estatu, idadicional, datcad) VALUES
    ('0001', '000001', 'REFRIGERANTE COLA LATA 350ML', 'RC350',  '7894900011517', 'UN',  6.0000,  2.8900,  3.1000,  3.1000, 'S', 'COLA BRASIL', 120, NULL, '2023-01-10'),
    ('0001', '000002', 'SUCO DE LARANJA 500ML',         'SL500',  NULL,            'UN',  9.5000,  3.0000,  3.4000,  3.4000, 'S', 'CASA',         40, NULL, '2023-01-10'),
    ('0001', '000003', 'AGUA MINERAL SEM GAS 500ML',    'AM500',  '7896000700019', 'UN',  4.0000,  1.2000,  1.3000,  1.3000, 'S', 'FONTE CLARA', 200, NULL, '2023-01-10'),
    ('0001', '000004', 'CERVEJA LONG NECK 355ML',       'CL355',  '7891149103102', 'UN', 11.9000,  4.9000,  5.2000,  5.2000, 'N', 'MALTE SUL',     0, NULL, '2023-01-10'),
    ('0002', '000010', 'X-BURGUER',                     'XB01',   NULL,            'UN', 24.9000,  9.0000, 10.5000, 10.5000, 'S', 'CASA',          0, 1,    '2023-02-01'),
    ('0002', '000011', 'X-SALADA',                      'XS01',   NULL,            'UN', 26.9000,  9.8000, 11.2000, 11.2000, 'S', 'CASA',          0, 1,    '2023-02-01'),
    ('0002', '000012', 'MISTO QUENTE',                  'MQ01',   NULL,            'UN', 14.0000,  4.0000,  4.5000,  4.5000, 'S', 'CASA',          0, 1,    '2023-02-01'),
    ('0003', '000020', 'PRATO FEITO DE FRANGO',         'PF01',   NULL,            'UN', 32.0000, 12.0000, 13.0000, 13.0000, 'S', 'CASA',          0, 2,    '2023-03-15'),
    ('0003', '000021', 'PICANHA NA CHAPA 400G',         'PC400',  NULL,            'KG', 89.9000, 45.0000, 48.0000, 48.0000, 'S', 'CASA',          0, 2,    '2023-03-15'),
    ('0003', '000022', 'FEIJOADA (SÁBADO)',             'FJ01',   NULL,            'UN', 45.0000, 18.0000, 20.0000, 20.0000, 'N', 'CASA',          0, 2,    '2023-03-15'),
    ('0004', '000030', 'PUDIM DE LEITE',                'PD01',   NULL,            'UN', 12.0000,  3.5000,  4.0000,  4.0000, 'S', 'CASA',         15, NULL, '2023-04-01'),
    ('0004', '000031', 'AÇAÍ NA TIGELA 300ML',          'AC300',  NULL,            'UN', 18.5000,  7.0000,  7.5000,  7.5000, 'S', 'AÇAÍ NORTE',   30, NULL, '2023-04-01'),
    ('0099', '000900', 'OLEO DE SOJA 900ML',            'OS900',  '7891107101621', 'UN',  8.9000,  7.2000,  7.4000,  7.4000, 'S', 'SOJA BOA',     24, NULL, '2023-01-05');

INSERT INTO arqpreferencias (codgru, codpro, descricao) VALUES
    ('0002', '000010', 'SEM CEBOLA'),
    ('0002', '000010', 'PÃO SEM GERGELIM'),
    ('0002', '000010', 'CARNE BEM PASSADA'),
    ('0002', '000011', 'SEM TOMATE'),
    ('0003', '000021', 'AO PONTO'),
    ('0003', '000021', 'MAL PASSADA'),
    ('0001', '000002', 'SEM AÇÚCAR'),
    ('0001', '000002', 'COM GELO');

INSERT INTO arqven (codven, nomven, comissao) VALUES
    ('001', 'ANA',   5.0000),
    ('002', 'BRUNO', 5.0000),
    ('003', 'CARLA', 3.0000);

INSERT INTO arqmotoristas (id, nommot, placa) VALUES (1, 'JOÃO ENTREGAS', 'ABC1D23');
SELECT setval('arqmotoristas_id_seq', 1);

INSERT INTO arqusuarios (codusu, nomusu, senusu, habsgc, habsiscai, haborcam, blqfechavenda,
                         ajuregponto, libcliblq, libdesven, xhabeditarprecocliente,
                         veroutroscx, xperabrircaixa, xhablibdevaposdias, naoversaldocaixa,
                         ususuper, usubloq, acessomobile, mantertreeviewvisivel,
                         grauadministrativo, idfun, senusumd5, codven, xlibacessocontabanco,
                         idimportacao, idempusu, xtempobloqueiosistema, gestorestoque,
                         xperemitirnf, codbarlib, ctrsenlib, idmotorista) VALUES
    (1, 'ADMINISTRADOR', 'ADM123', true,  true,  true,  false, true,  true,  true,  true,
        'S', true,  true,  false, 'S', 'N', 'S', 'S', 9, NULL, NULL, NULL,  'S', NULL, 1, 0, 'S', 'S', NULL, 'N', NULL),
    (5, 'ANA',           '1234',   false, false, true,  false, false, false, true,  false,
        'N', false, false, true,  'N', 'N', 'S', 'N', 1, NULL, NULL, '001', 'N', NULL, 1, 0, 'N', 'N', NULL, 'N', NULL),
    (6, 'BRUNO',         '4321',   false, false, false, false, false, false, false, false,
        'N', false, false, true,  'N', 'N', 'S', 'N', 1, NULL, NULL, '002', 'N', NULL, 1, 0, 'N', 'N', NULL, 'N', NULL),
    (7, 'JOÃO',          '0000',   false, false, false, true,  false, false, false, false,
        'N', false, false, true,  'N', 'N', 'N', 'N', 0, NULL, NULL, NULL,  'N', NULL, 1, 0, 'N', 'N', NULL, 'N', 1);

INSERT INTO sistema (xnomempresa, xendemp, xbaiemp, xmunemp, codmun, xestemp, xfonemp,
                     xcnpjemp, xinsemp, xcepemp, gradeorcamento, tipmainmenu, lancartefnocx,
                     lancartefdocaut, xhabcondicial, xnivel, xpermitirprecosuperirdonivel,
                     xtravarestoqueneg, xatucadastrocliprazo, xliberarclienteorcam,
                     xdavcalcdevlimite, verclidesatualizado, xhabctb, codplaest,
                     codplaestalmoxarifado, codplaestfalta, codplaestsobra, xvisniv1,
                     xvisniv2, xvisniv3, xvisniv4, xqtdmesasrest, xidmodeloimpcozinha,
                     xportaimpcozinha) VALUES
    ('RESTAURANTE SABOR DA CASA LTDA', 'RUA DAS PALMEIRAS, 120', 'CENTRO', 'CAMPINAS',
     '3509502', 'SP', '(19) 3232-1000', '12.345.678/0001-90', '244.123.456.119',
     '13010-000', 'N', 1, 'N', 'N', 'N', '1', 'N', 'N', 0, 'N', 'N', 'N', 'N',
     '1.1.04.01', '1.1.04.03', '3.1.02.01', '4.1.02.01', 'S', 'N', 'N', 'N', 30, 1,
     '/tmp/dazavud-demo/cozinha.txt');

-- This machine's table-check printer; scripts/demo sets the machine name.
INSERT INTO sistemaos (xnommaq, modelo_imp_cupom_nao_fiscal, porta_imp_cupom_nao_fiscal) VALUES
    ('DEMO_MACHINE', 1, '/tmp/dazavud-demo/conferencia.txt');

-- One table already open with two items, so the lists are not empty. The table
-- carries its waiter's user code, the items her seller code.
INSERT INTO arqmesas (codmesa, databe, horabe, codcli, nomcli, sitmesa, vrtotal, vracrescimo,
                      vrdesconto, vrliquido, codven, nomven) VALUES
    (3, CURRENT_DATE, '12:10:00', '999999', 'CONSUMIDOR', 'O', 34.9000, 0, 0, 0, '5', 'ANA');
INSERT INTO arqmesasitens (id, idlan, codmesa, codgru, codpro, nompro, qtdpro, numfab, valbai, valtot,
                           sitlan, codven, nomven, horite, unipro, databe, preven, obs,
                           impresso) VALUES
    (1, 1, 3, '0002', '000010', 'X-BURGUER', 1, 'XB01', 28.9000, 28.9000, 'V', '001', 'ANA',
     '12:11:30', 'UN', CURRENT_DATE, 24.9000, 'CAPRICHAR NO MOLHO', 'S'),
    (2, 2, 3, '0001', '000001', 'REFRIGERANTE COLA LATA 350ML', 1, 'RC350', 6.0000, 6.0000, 'V',
     '001', 'ANA', '12:11:45', 'UN', CURRENT_DATE, 6.0000, NULL, 'S');
SELECT setval('arqmesasitens_id_seq', 2);
INSERT INTO arqmesasadicionais (codmesa, iditemmesa, idadicionalitem, nompro, valor) VALUES
    (3, 1, 1, 'BACON', 4.0000);
INSERT INTO arqmesaspreferencias (codmesa, iditemmesa, idpreferenciaitem, descricao) VALUES
    (3, 1, 1, 'SEM CEBOLA');
