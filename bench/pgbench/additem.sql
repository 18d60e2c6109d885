-- The transaction of POST /api/pedido/additem: lock the table's rows, insert
-- the item, sum the table's active items, write the total. The row id comes
-- from the item sequence (the devices draw theirs the same way).
\set codmesa random(:table_min, :table_max)
begin;
select 1 from arqmesas where codmesa = :codmesa order by id for update;
insert into arqmesasitens (id, codmesa, codgru, codpro, nompro, qtdpro, numfab, valbai, valtot, sitlan, codven, nomven, horite, unipro, databe, preven, obs) values (nextval('arqmesasitens_id_seq'), :codmesa, '0102', '001001', 'PIZZA ESPECIAL 1', 2, 'F1', 28.9, 57.8, 'V', '5', 'ANA', '12:30:00', 'UN', current_date, 28.9, 'SEM CEBOLA');
select Coalesce(sum(valtot),0) as total from arqmesasitens where codmesa = :codmesa   and sitlan = 'V' \gset
update arqmesas set vrtotal = :total where codmesa = :codmesa;
commit;
