-- A restaurant of realistic size for the load benchmarks, loaded on top of
-- db/schema.sql and db/demo.sql (which bring the users, parameters and printers).
-- psql variables:
--   tables    open tables, numbered 101 upwards, each with 10 to 50 active items
--   products  products in the catalogue (arqest)
-- Also three tables of fixed size for the growth figures: 9010 (10 items),
-- 9100 (100 items) and 9999 (1,000 items). The random generator is seeded, so
-- every run of bench/run measures the same store.

SET client_min_messages = warning;
SELECT setseed(0.42);

-- Printers go nowhere: tickets are composed and translated, never sent.
UPDATE sistema SET xportaimpcozinha = 'NULL', xidmodeloimpcozinha = 1;
UPDATE sistemaos SET porta_imp_cupom_nao_fiscal = 'NULL';

-- Twenty groups, eighteen of them sellable.
INSERT INTO arqgru (codgru, nomgru, sequencia, cfop, permitirvendapdvqdodav)
SELECT lpad((100 + g)::text, 4, '0'),
       (ARRAY['LANCHES','PIZZAS','PRATOS','PORCOES','SALADAS','BEBIDAS','SUCOS','CERVEJAS',
              'VINHOS','DRINKS','SOBREMESAS','SORVETES','CAFES','MASSAS','GRELHADOS',
              'PEIXES','INFANTIL','EXECUTIVOS','INSUMOS','EMBALAGENS'])[g],
       g, '5102', CASE WHEN g <= 18 THEN 'S' ELSE 'N' END
  FROM generate_series(1, 20) AS g;

INSERT INTO arqadicionais (descricao, qtdmaxima, ativo)
SELECT 'ADICIONAIS ' || a, 5, 'S' FROM generate_series(1, 5) AS a;
INSERT INTO arqadicionaisitens (idadicional, nompro, valor, ativo)
SELECT a.id, (ARRAY['BACON','OVO','QUEIJO','CATUPIRY','CHEDDAR'])[k], 2 + k, 'S'
  FROM arqadicionais a CROSS JOIN generate_series(1, 5) AS k
 WHERE a.descricao LIKE 'ADICIONAIS %';

\ir products.sql

INSERT INTO arqpreferencias (codgru, codpro, descricao)
SELECT e.codgru, e.codpro, d
  FROM arqest e CROSS JOIN unnest(ARRAY['SEM CEBOLA','BEM PASSADO','SEM GELO']) AS d
 WHERE e.id % 10 = 0;

-- Open tables and their items.
INSERT INTO arqmesas (codmesa, databe, horabe, codcli, nomcli, sitmesa, vrtotal, codven, nomven)
SELECT m, CURRENT_DATE, '12:00:00', '999999', 'CONSUMIDOR', 'O', 0,
       (5 + m % 2)::text, CASE WHEN m % 2 = 0 THEN 'BRUNO' ELSE 'ANA' END
  FROM generate_series(101, 100 + :tables) AS m;
INSERT INTO arqmesas (codmesa, databe, horabe, codcli, nomcli, sitmesa, vrtotal, codven, nomven)
SELECT m, CURRENT_DATE, '12:00:00', '999999', 'CONSUMIDOR', 'O', 0, '5', 'ANA'
  FROM unnest(ARRAY[9010, 9100, 9999]) AS m;

CREATE TEMP TABLE tamanhos AS
SELECT codmesa, CASE codmesa WHEN 9010 THEN 10 WHEN 9100 THEN 100 WHEN 9999 THEN 1000
                             ELSE 10 + floor(random() * 41)::int END AS n
  FROM arqmesas WHERE codmesa > 100;

INSERT INTO arqmesasitens (idlan, codmesa, codgru, codpro, nompro, qtdpro, numfab, valbai, valtot,
                           sitlan, codven, nomven, horite, unipro, databe, preven, obs, impresso)
SELECT k, t.codmesa, e.codgru, e.codpro, left(e.nompro, 50), q, e.numfab, e.preven, e.preven * q,
       CASE WHEN k % 17 = 0 THEN 'C' ELSE 'V' END,
       '5', 'ANA', '12:' || lpad((k % 60)::text, 2, '0') || ':00', e.unipro, CURRENT_DATE, e.preven,
       CASE WHEN k % 5 = 0 THEN 'SEM CEBOLA' END,
       CASE WHEN k % 3 = 0 THEN 'N' ELSE 'S' END
  FROM tamanhos t
  CROSS JOIN LATERAL generate_series(1, t.n) AS k
  CROSS JOIN LATERAL (SELECT 1 + (k % 3) AS q) AS qq
  JOIN arqest e ON e.id = 1 + ((t.codmesa * 31 + k * 17) % :products);
SELECT setval('arqmesasitens_id_seq', (SELECT max(id) FROM arqmesasitens));

INSERT INTO arqmesasadicionais (codmesa, iditemmesa, idadicionalitem, nompro, valor)
SELECT i.codmesa, i.id, ai.id, ai.nompro, ai.valor
  FROM arqmesasitens i
  JOIN arqadicionaisitens ai ON ai.id = (SELECT min(id) FROM arqadicionaisitens) + (i.id % 5)
 WHERE i.id % 5 = 1;
INSERT INTO arqmesaspreferencias (codmesa, iditemmesa, idpreferenciaitem, descricao)
SELECT i.codmesa, i.id, 1, 'BEM PASSADO' FROM arqmesasitens i WHERE i.id % 5 = 2;

UPDATE arqmesas m SET vrtotal = coalesce((SELECT sum(valtot) FROM arqmesasitens i
                                          WHERE i.codmesa = m.codmesa AND i.sitlan = 'V'), 0)
 WHERE m.codmesa > 100;

ANALYZE arqgru, arqest, arqmesas, arqmesasitens, arqmesasadicionais, arqmesaspreferencias,
        arqadicionais, arqadicionaisitens, arqpreferencias;
