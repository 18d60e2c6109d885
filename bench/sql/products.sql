-- The catalogue (arqest) with :products products, replacing what is there.
-- Used by seed.sql and by bench/run to resize the catalogue for the growth figures.
-- Names come from a word list, so a name search finds a realistic share; the
-- word CHEFE is kept for exactly three products, so a search for it reads the
-- whole catalogue, which is what the growth figure measures.

SET client_min_messages = warning;
TRUNCATE arqest RESTART IDENTITY;
CREATE TEMP TABLE palavras (n int, w text);
INSERT INTO palavras SELECT row_number() OVER (), w FROM unnest(ARRAY[
  'X-BURGUER','PIZZA','FRANGO','PICANHA','SUCO','CERVEJA','SALADA','PORCAO','FILE','CAMARAO',
  'SORVETE','CAFE','AGUA','REFRIGERANTE','VINHO','PUDIM','ACAI','LASANHA','RISOTO','TILAPIA',
  'BATATA','MANDIOCA','CALABRESA','MUSSARELA','BACON','COSTELA','ESPETO','OMELETE','TORTA','MOUSSE'
]) AS w;
CREATE TEMP TABLE sabores (n int, w text);
INSERT INTO sabores SELECT row_number() OVER (), w FROM unnest(ARRAY[
  'DA CASA','ESPECIAL','TRADICIONAL','GRANDE','MEDIO','PEQUENO','COM QUEIJO','ACEBOLADO',
  'NA CHAPA','GRELHADO','FRITO','AO MOLHO','DE LARANJA','DE UVA','GELADO','QUENTE'
]) AS w;

INSERT INTO arqest (codgru, codpro, nompro, numfab, codbar, unipro, preven, precom, precus,
                    precus2, ativo, nommar, estatu, idadicional, datcad, datalt)
SELECT lpad((101 + (i % 18))::text, 4, '0'),
       lpad((1000 + i)::text, 6, '0'),
       CASE WHEN i IN (7, :products / 2, :products - 3) THEN 'PRATO DO CHEFE ' || i
            ELSE p.w || ' ' || s.w || ' ' || i END,
       'F' || i,
       lpad((7890000000000 + i)::text, 13, '0'),
       CASE WHEN i % 9 = 0 THEN 'KG' ELSE 'UN' END,
       round((5 + random() * 90)::numeric, 2),
       round((2 + random() * 30)::numeric, 2),
       round((2 + random() * 35)::numeric, 2),
       round((2 + random() * 35)::numeric, 2),
       CASE WHEN i % 20 = 0 THEN 'N' ELSE 'S' END,
       'MARCA ' || (i % 40),
       (i % 200),
       CASE WHEN i % 4 = 0 THEN (SELECT min(id) FROM arqadicionais WHERE descricao LIKE 'ADICIONAIS %') + (i % 5) END,
       DATE '2023-01-01' + (i % 365),
       TIMESTAMP '2024-01-01 08:00' + (i % 1000) * INTERVAL '1 hour'
  FROM generate_series(1, :products) AS i
  JOIN palavras p ON p.n = 1 + (i * 7) % 30
  JOIN sabores s ON s.n = 1 + (i * 13) % 16;

ANALYZE arqest;
