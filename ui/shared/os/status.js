// The service-order status rules on the screens' side: the same answers as
// the back end's for every status the system offers or writes. The screen
// hides the deposit of closed orders and offers closing without payment to
// the no-repair statuses.
(function () {
  'use strict';

  var CLOSED = ['FINALIZADA', 'ENTREGUE', 'CANCELADA', 'ABANDONO'];
  var NO_REPAIR = ['Entregue, não aprov.', 'Entregue, sem reparo'];

  // Trimmed, without combining marks, upper-cased.
  function normalize(value) {
    var s = value === undefined || value === null ? '' : String(value);
    return s.trim().normalize('NFD').replace(/[\u0300-\u036f]/g, '').toUpperCase();
  }

  var NO_REPAIR_NORMAL = NO_REPAIR.map(normalize);

  function noRepairStatus(status) {
    return NO_REPAIR_NORMAL.indexOf(normalize(status)) >= 0;
  }

  // Closed: one of the four final statuses, or a no-repair status once the
  // order has an exit date.
  function closed(status, exitDate) {
    var s = normalize(status);
    if (CLOSED.indexOf(s) >= 0) return true;
    return NO_REPAIR_NORMAL.indexOf(s) >= 0 && !!exitDate;
  }

  function column(alias, name) {
    return alias ? alias + '.' + name : name;
  }

  function plain(alias) {
    return 'UPPER(TRIM(' + column(alias, 'STATUS') + '))';
  }

  function noRepairMatch(alias) {
    return "REPLACE(REPLACE(" + plain(alias) + ", 'ã', 'A'), 'Ã', 'A') IN ('ENTREGUE, NAO APROV.','ENTREGUE, SEM REPARO')";
  }

  function completedSql(alias) {
    return '(' + plain(alias) + " IN ('FINALIZADA','ENTREGUE') OR (" + noRepairMatch(alias) + ' AND ' +
      column(alias, 'DATA_SAIDA') + ' IS NOT NULL))';
  }

  function closedSql(alias) {
    return '(' + plain(alias) + " IN ('FINALIZADA','ENTREGUE','CANCELADA','ABANDONO') OR (" + noRepairMatch(alias) +
      ' AND ' + column(alias, 'DATA_SAIDA') + ' IS NOT NULL))';
  }

  function activeSql(alias) {
    return '(' + plain(alias) + " NOT IN ('FINALIZADA','ENTREGUE','CANCELADA','ABANDONO') AND (NOT (" +
      noRepairMatch(alias) + ') OR ' + column(alias, 'DATA_SAIDA') + ' IS NULL))';
  }

  window.OsStatus = {
    noRepair: NO_REPAIR.slice(),
    noRepairStatus: noRepairStatus,
    closed: closed,
    completedSql: completedSql,
    closedSql: closedSql,
    activeSql: activeSql
  };
})();
