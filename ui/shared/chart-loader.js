// The chart library is large and most screens never draw a chart: it is
// loaded the first time one is asked for, and every later caller shares the
// same load. A failed load is forgotten so that the next call tries again.
(function () {
  var self = document.currentScript && document.currentScript.src;
  var source = self ? self.replace(/chart-loader\.js(\?.*)?$/, 'chart.umd.js') : '../../shared/chart.umd.js';
  var loading = null;

  window.ensureChartJsLoaded = function () {
    if (typeof window.Chart === 'function') return Promise.resolve(window.Chart);
    if (loading) return loading;
    loading = new Promise(function (resolve, reject) {
      var script = document.createElement('script');
      script.src = source;
      script.async = true;
      script.onload = function () {
        if (typeof window.Chart === 'function') { resolve(window.Chart); return; }
        loading = null;
        reject(new Error('Chart.js carregado sem expor window.Chart.'));
      };
      script.onerror = function () {
        loading = null;
        script.remove();
        reject(new Error('Falha ao carregar Chart.js sob demanda.'));
      };
      document.head.appendChild(script);
    });
    return loading;
  };
})();
