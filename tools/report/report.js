// The page's own script: reads the data modhost inlined (#report-data) and
// draws it with dygraphs. It transforms nothing: every spectrum arrives
// computed. When done it writes into #report-status what it drew (charts,
// series, one value read back from a chart, errors), for the browser test.
(function () {
  'use strict';
  var COLOURS = ['#1f5fa8', '#c0392b', '#2e8b57', '#8e44ad', '#d35400', '#16a085', '#7f8c8d', '#b7950b'];
  var WHOLE_POINTS = 3000;      // up to this many samples in view, every one is drawn
  var ENVELOPE_POINTS = 1500;   // else this many min/max buckets
  var status = { charts: 0, series: 0, value: null, images: 0 };
  var data = JSON.parse(document.getElementById('report-data').textContent);
  window.reportCharts = []; // every chart drawn, for a look from outside (the browser test)
  var main = document.getElementById('report');

  function element(tag, attributes, text) {
    var node = document.createElement(tag);
    Object.keys(attributes || {}).forEach(function (name) { node.setAttribute(name, attributes[name]); });
    if (text !== undefined) node.textContent = text;
    return node;
  }
  function add(parent, tag, attributes, text) {
    var node = element(tag, attributes, text);
    parent.appendChild(node);
    return node;
  }
  function fixed(value, digits) { return value === null || value === undefined ? '-' : Number(value).toFixed(digits); }
  function hzText(hz) { return hz >= 1000 ? fixed(hz / 1000, hz >= 10000 ? 2 : 3) + ' kHz' : fixed(hz, 1) + ' Hz'; }
  function dbText(db) { return db <= -300 ? '<= -300 dB' : (db >= 0 ? '+' : '') + fixed(db, 2) + ' dB'; }

  function decodeBytes(text) {
    var raw = atob(text);
    var bytes = new Uint8Array(raw.length);
    for (var i = 0; i < raw.length; ++i) bytes[i] = raw.charCodeAt(i);
    return bytes;
  }
  function decodeFloats(text) {
    var bytes = decodeBytes(text);
    var view = new DataView(bytes.buffer);
    var values = new Float32Array(bytes.length / 4);
    for (var i = 0; i < values.length; ++i) values[i] = view.getFloat32(i * 4, true);
    return values;
  }
  function finiteOrNull(value) { return isFinite(value) ? value : null; }

  // Every chart counts once it has drawn, with its series.
  function chart(container, rows, options) {
    var counted = false;
    var userDraw = options.drawCallback;
    // Room for labels such as "-2.00e+38", which a runaway output reaches.
    options.axes = options.axes || {};
    options.axes.y = Object.assign({ axisLabelWidth: 80 }, options.axes.y);
    options.drawCallback = function (g, initial) {
      if (!counted) {
        counted = true;
        status.charts += 1;
        status.series += g.numColumns() - 1;
        if (status.value === null && g.numRows() > 0) {
          var value = g.getValue(0, 1);
          status.value = Array.isArray(value) ? value[1] : value; // [low, mean, high] in a band
        }
      }
      if (userDraw) userDraw(g, initial);
    };
    var g = new Dygraph(container, rows, options);
    window.reportCharts.push(g);
    return g;
  }

  // Ticks at 1, 2 and 5 of every decade on a logarithmic frequency axis.
  function frequencyTicks(min, max) {
    var ticks = [];
    for (var decade = Math.pow(10, Math.floor(Math.log10(Math.max(min, 1e-3)))); decade <= max; decade *= 10)
      [1, 2, 5].forEach(function (m) {
        var f = m * decade;
        if (f >= min && f <= max) ticks.push({ v: f, label: f >= 1000 ? f / 1000 + 'k' : String(Math.round(f * 1000) / 1000) });
      });
    return ticks;
  }
  var FREQUENCY_AXIS = { logscale: true, ticker: frequencyTicks };

  function chartBox(parent, title, note) {
    var box = add(parent, 'div', { 'class': 'chart-box' });
    add(box, 'h3', {}, title);
    if (note) add(box, 'p', { 'class': 'note' }, note);
    var area = add(box, 'div', { 'class': 'chart' });
    var legend = add(box, 'div', { 'class': 'legend' });
    return { area: area, legend: legend };
  }

  // ---- render and run: waveforms, spectra, spectrograms

  // What a waveform chart shows of frames [from, to): every sample when few
  // enough, else per bucket the lowest, the mean and the highest sample.
  function waveRows(channels, rate, from, to) {
    var count = to - from;
    var rows = [];
    if (channels[0].whole && count <= WHOLE_POINTS) {
      for (var i = from; i < to; ++i) {
        var row = [i / rate];
        channels.forEach(function (c) { row.push(finiteOrNull(c.whole[i])); });
        rows.push(row);
      }
      return { rows: rows, bars: false };
    }
    var bucket = channels[0].whole ? Math.ceil(count / ENVELOPE_POINTS) : channels[0].bucket;
    var start = channels[0].whole ? from : Math.floor(from / bucket) * bucket;
    for (var b = start; b < to; b += bucket) {
      var bucketRow = [b / rate];
      channels.forEach(function (c) {
        var lo = Infinity, hi = -Infinity, sum = 0, n = 0;
        if (c.whole) {
          for (var j = b; j < Math.min(to, b + bucket); ++j) {
            var v = c.whole[j];
            if (!isFinite(v)) continue;
            if (v < lo) lo = v;
            if (v > hi) hi = v;
            sum += v;
            ++n;
          }
        } else {
          var k = b / bucket;
          if (isFinite(c.low[k])) { lo = c.low[k]; hi = c.high[k]; sum = (lo + hi) / 2; n = 1; }
        }
        bucketRow.push(n ? [lo, sum / n, hi] : null);
      });
      rows.push(bucketRow);
    }
    return { rows: rows, bars: true };
  }

  // In a band the line is only the mean: thin, so that the band shows.
  function stroke(bars) { return bars ? 0.5 : 1.2; }

  function drawWaveform(parent, group, rate, frames) {
    var channels = group.channels.map(function (c) {
      return c.samples !== undefined
        ? { whole: decodeFloats(c.samples) }
        : { low: decodeFloats(c.envelope.min), high: decodeFloats(c.envelope.max), bucket: c.envelope.bucket };
    });
    var labels = ['time (s)'].concat(group.channels.map(function (c) { return c.name; }));
    var note = channels[0].whole
      ? 'Drag across the chart to zoom in (down to single samples); double-click to zoom out. ' +
        'Where there are more samples than points, the band shows each point\'s lowest and highest sample.'
      : 'This file is long: the chart shows ' + ENVELOPE_POINTS + ' or so min/max buckets of ' +
        group.channels[0].envelope.bucket + ' samples each. Drag to zoom, double-click to zoom out.';
    var box = chartBox(parent, 'Waveform', note);
    var first = waveRows(channels, rate, 0, frames);
    var g = chart(box.area, first.rows, {
      labels: labels, colors: COLOURS, customBars: first.bars, legend: 'always', labelsDiv: box.legend,
      xlabel: 'time (s)', ylabel: 'sample', fillAlpha: 0.5, height: 260, strokeWidth: stroke(first.bars),
      zoomCallback: function (minX, maxX) {
        var from = Math.max(0, Math.floor(minX * rate) - 1);
        var to = Math.min(frames, Math.ceil(maxX * rate) + 2);
        var view = waveRows(channels, rate, from, Math.max(to, from + 2));
        g.updateOptions({ file: view.rows, customBars: view.bars, strokeWidth: stroke(view.bars), dateWindow: [minX, maxX] });
      }
    });
  }

  function drawSpectrum(parent, group) {
    var withSpectrum = group.channels.filter(function (c) { return c.spectrum; });
    if (!withSpectrum.length) return;
    var points = {};
    withSpectrum.forEach(function (c, index) {
      c.spectrum.hz.forEach(function (hz, i) {
        if (!points[hz]) points[hz] = withSpectrum.map(function () { return null; });
        points[hz][index] = c.spectrum.db[i];
      });
    });
    var rows = Object.keys(points).map(Number).sort(function (a, b) { return a - b; })
      .map(function (hz) { return [hz].concat(points[hz]); });
    var s = withSpectrum[0].spectrum;
    var box = chartBox(parent, 'Spectrum',
      'Level against a full-scale sine (dBFS): the average of ' + s.frames + ' Hann-windowed ' + s.fft +
      '-point spectra; each point is the loudest bin around it. Drag to zoom, double-click to zoom out.');
    chart(box.area, rows, {
      labels: ['frequency (Hz)'].concat(withSpectrum.map(function (c) { return c.name; })),
      colors: COLOURS, legend: 'always', labelsDiv: box.legend, xlabel: 'frequency (Hz)', ylabel: 'dBFS',
      axes: { x: FREQUENCY_AXIS }, height: 240, connectSeparatedPoints: true,
      valueRange: spectrumRange(rows)
    });
  }

  function spectrumRange(rows) {
    var top = -Infinity;
    rows.forEach(function (row) { row.slice(1).forEach(function (v) { if (v !== null && v > top) top = v; }); });
    top = Math.ceil((isFinite(top) ? top : 0) / 10) * 10 + 5;
    return [top - 125, top];
  }

  // Magma-like: black, purple, red, orange, pale yellow.
  var MAP = [[0, 0, 4], [80, 18, 123], [182, 54, 121], [251, 136, 97], [252, 253, 191]];
  function colourOf(level) {
    var at = level / 255 * (MAP.length - 1);
    var i = Math.min(MAP.length - 2, Math.floor(at));
    var t = at - i;
    return MAP[i].map(function (c, n) { return Math.round(c + t * (MAP[i + 1][n] - c)); });
  }

  function niceHz(low, high) {
    var ticks = [];
    for (var decade = Math.pow(10, Math.floor(Math.log10(low))); decade <= high; decade *= 10)
      [1, 2, 5].forEach(function (m) { var f = m * decade; if (f >= low && f <= high) ticks.push(f); });
    return ticks;
  }

  function drawSpectrogram(parent, channel, rate) {
    var s = channel.spectrogram;
    if (!s) return;
    var box = add(parent, 'div', { 'class': 'chart-box' });
    add(box, 'h3', {}, 'Spectrogram: ' + channel.name);
    add(box, 'p', { 'class': 'note' },
      s.fft + '-point Hann windows every ' + s.hop + ' samples; colour from ' + (s.top_db - s.range_db) +
      ' dBFS (black) to ' + s.top_db + ' dBFS (pale yellow), over a logarithmic frequency axis.');
    var levels = decodeBytes(s.levels);
    var left = 64, bottom = 34, width = 900, height = 300, top = 8, right = 12;
    var canvas = add(box, 'canvas', { width: left + width + right, height: top + height + bottom, 'class': 'spectrogram' });
    var readout = add(box, 'div', { 'class': 'legend' }, 'Point at the picture for time, frequency and level.');
    var context = canvas.getContext('2d');
    var image = context.createImageData(width, height);
    var lowHz = Math.max(s.bin_hz, 10), highHz = rate / 2;
    var logLow = Math.log(lowHz), logHigh = Math.log(highHz);
    function binAtRow(y) { return Math.exp(logHigh - (y + 0.5) / height * (logHigh - logLow)) / s.bin_hz; }
    function columnAtX(x) { return Math.min(s.columns - 1, Math.floor((x + 0.5) / width * s.columns)); }
    for (var y = 0; y < height; ++y) {
      var bin = Math.min(s.bins - 1, Math.round(binAtRow(y)));
      for (var x = 0; x < width; ++x) {
        var c = colourOf(levels[columnAtX(x) * s.bins + bin]);
        var p = (y * width + x) * 4;
        image.data[p] = c[0]; image.data[p + 1] = c[1]; image.data[p + 2] = c[2]; image.data[p + 3] = 255;
      }
    }
    context.fillStyle = '#fff';
    context.fillRect(0, 0, canvas.width, canvas.height);
    context.putImageData(image, left, top);
    context.fillStyle = '#222';
    context.font = '12px sans-serif';
    context.textAlign = 'right';
    context.textBaseline = 'middle';
    niceHz(lowHz, highHz).forEach(function (f) {
      var yAt = top + (logHigh - Math.log(f)) / (logHigh - logLow) * height;
      context.fillRect(left - 5, yAt, 5, 1);
      context.fillText(f >= 1000 ? f / 1000 + 'k' : String(f), left - 7, yAt);
    });
    var seconds = (s.hop * (s.columns - 1) + s.fft) / rate;
    var step = Math.pow(10, Math.floor(Math.log10(seconds / 4)));
    if (seconds / step > 10) step *= 2;
    context.textAlign = 'center';
    context.textBaseline = 'top';
    for (var t = 0; t <= seconds + 1e-9; t += step) {
      var xAt = left + t / seconds * width;
      context.fillRect(xAt, top + height, 1, 5);
      context.fillText(String(Math.round(t * 1000) / 1000), xAt, top + height + 7);
    }
    context.fillText('time (s)', left + width / 2, top + height + 20);
    context.save();
    context.translate(14, top + height / 2);
    context.rotate(-Math.PI / 2);
    context.fillText('frequency (Hz)', 0, -6);
    context.restore();
    canvas.addEventListener('mousemove', function (event) {
      var bounds = canvas.getBoundingClientRect();
      var x = (event.clientX - bounds.left) * canvas.width / bounds.width - left;
      var y = (event.clientY - bounds.top) * canvas.height / bounds.height - top;
      if (x < 0 || x >= width || y < 0 || y >= height) return;
      var column = columnAtX(x), bin = Math.min(s.bins - 1, Math.round(binAtRow(y)));
      var db = s.top_db - s.range_db + levels[column * s.bins + bin] / 255 * s.range_db;
      readout.textContent = 'time ' + fixed((column * s.hop + s.fft / 2) / rate, 3) + ' s, ' +
        hzText(bin * s.bin_hz) + ', ' + (db <= s.top_db - s.range_db ? 'below ' : '') + fixed(db, 1) + ' dBFS';
    });
    status.images += 1;
  }

  // What render and run warned about on stderr, one line each.
  function drawWarnings(warnings) {
    if (warnings.length === 0) return;
    var section = add(main, 'section', { 'class': 'warnings' });
    add(section, 'h2', {}, warnings.length + ' warning' + (warnings.length === 1 ? '' : 's'));
    var list = add(section, 'ul');
    warnings.forEach(function (w) { add(list, 'li', { 'class': 'warning-' + w.kind }, w.message); });
  }

  function drawSignals() {
    var facts = add(main, 'section', { 'class': 'facts' });
    data.lines.forEach(function (line) { add(facts, 'p', {}, line); });
    add(facts, 'p', {}, data.frames + ' samples at ' + data.rate + ' samples per second (' +
      fixed(data.frames / data.rate, 3) + ' s).');
    drawWarnings(data.warnings || []);
    data.groups.forEach(function (group) {
      var section = add(main, 'section', { 'class': 'group' });
      add(section, 'h2', {}, group.name);
      var table = add(section, 'table', { 'class': 'figures' });
      var head = add(table, 'tr');
      ['channel', 'peak', 'RMS', 'note'].forEach(function (h) { add(head, 'th', {}, h); });
      group.channels.forEach(function (c) {
        var row = add(table, 'tr');
        add(row, 'td', {}, c.name);
        add(row, 'td', {}, c.peak > 0 ? fixed(20 * Math.log10(c.peak), 1) + ' dBFS (' + c.peak.toPrecision(4) + ')' : 'silent');
        add(row, 'td', {}, c.rms > 0 ? fixed(20 * Math.log10(c.rms), 1) + ' dBFS' : '-');
        add(row, 'td', {}, c.first_not_finite >= 0 ? 'not finite from sample ' + c.first_not_finite + ' (' +
          fixed(c.first_not_finite / data.rate, 4) + ' s); such samples are gaps in the waveform' : '');
      });
      if (data.frames === 0) {
        add(section, 'p', { 'class': 'note' }, 'No samples: there is nothing to draw.');
        return;
      }
      drawWaveform(section, group, data.rate, data.frames);
      drawSpectrum(section, group);
      group.channels.forEach(function (c) { drawSpectrogram(section, c, data.rate); });
    });
  }

  // ---- response: magnitude and phase of one or more curves

  function curveMarkers(curve) {
    var s = curve.summary, markers = [];
    var centre = s.peak || s.notch;
    if (centre) markers.push({ hz: centre.hz, db: centre.db, shortText: 'C',
      text: 'centre (' + (s.peak ? 'peak' : 'notch') + '): ' + hzText(centre.hz) + ', ' + dbText(centre.db) });
    s.minus_3db_hz.forEach(function (hz) {
      markers.push({ hz: hz, db: s.reference_db - 3, shortText: '-3',
        text: '-3 dB point: ' + hzText(hz) + ' (3 dB below ' + s.reference + ', ' + dbText(s.reference_db) + ')' });
    });
    return markers;
  }

  // A curve's value at `hz`, straight across in dB between its grid points.
  function valueAt(curve, hz) {
    var h = curve.hz;
    if (hz < h[0] || hz > h[h.length - 1]) return null;
    var i = 0;
    while (i + 1 < h.length && h[i + 1] < hz) ++i;
    if (i + 1 >= h.length) return curve.db[i];
    var t = (Math.log(hz) - Math.log(h[i])) / (Math.log(h[i + 1]) - Math.log(h[i]));
    return curve.db[i] + Math.max(0, Math.min(1, t)) * (curve.db[i + 1] - curve.db[i]);
  }

  function responseRows(curves, field) {
    var points = {};
    curves.forEach(function (curve, index) {
      curve.hz.forEach(function (hz, i) {
        if (!points[hz]) points[hz] = curves.map(function () { return null; });
        points[hz][index] = curve[field][i];
      });
    });
    return Object.keys(points).map(Number).sort(function (a, b) { return a - b; })
      .map(function (hz) { return [hz].concat(points[hz]); });
  }

  function drawResponse() {
    var curves = data.curves;
    var labels = [];
    curves.forEach(function (curve) {
      var label = curve.label, n = 2;
      while (labels.indexOf(label) >= 0) label = curve.label + ' (' + n++ + ')';
      labels.push(label);
    });
    var facts = add(main, 'section', { 'class': 'facts' });
    var table = add(facts, 'table', { 'class': 'figures' });
    var head = add(table, 'tr');
    ['curve', 'rate, length', 'at DC', 'at half the rate', 'centre', '-3 dB points'].forEach(function (h) { add(head, 'th', {}, h); });
    curves.forEach(function (curve, index) {
      var s = curve.summary, row = add(table, 'tr');
      var name = add(row, 'td', {});
      add(name, 'span', { 'class': 'swatch', style: 'background:' + COLOURS[index % COLOURS.length] });
      name.appendChild(document.createTextNode(labels[index] + ' (' + curve.library + ')'));
      add(row, 'td', {}, curve.rate + ' Hz, ' + curve.length);
      add(row, 'td', {}, dbText(s.dc_db));
      add(row, 'td', {}, dbText(s.top.db) + ' at ' + hzText(s.top.hz));
      var centre = s.peak || s.notch;
      add(row, 'td', {}, centre ? (s.peak ? 'peak ' : 'notch ') + hzText(centre.hz) + ', ' + dbText(centre.db) : 'none');
      add(row, 'td', {}, s.minus_3db_hz.length
        ? s.minus_3db_hz.map(hzText).join(', ') + ' (from ' + s.reference + ')' : 'none');
    });

    // Magnitude: the grid, plus a row at every marker so that a marker sits
    // on its curve; the other curves get their value there too.
    var rows = responseRows(curves, 'db');
    var annotations = [];
    curves.forEach(function (curve, index) {
      curveMarkers(curve).forEach(function (marker) {
        var row = [marker.hz].concat(curves.map(function (other, i) { return i === index ? marker.db : valueAt(other, marker.hz); }));
        rows.push(row);
        annotations.push({ series: labels[index], x: marker.hz, shortText: marker.shortText, text: marker.text,
          cssClass: 'marker', tickHeight: 12 });
      });
    });
    rows.sort(function (a, b) { return a[0] - b[0]; });
    var top = -Infinity, bottom = Infinity;
    curves.forEach(function (curve) { curve.db.forEach(function (v) { top = Math.max(top, v); bottom = Math.min(bottom, v); }); });
    var high = Math.ceil(top / 6) * 6 + 6;
    var low = Math.max(Math.floor(bottom / 6) * 6 - 6, high - 96);
    var magBox = chartBox(main, 'Magnitude',
      'Markers: C the centre (peak or notch), -3 the -3 dB points; point at one for its figures. ' +
      'Drag to zoom (both charts follow), double-click to zoom out.');
    var phaseBox;
    var charts = [];
    function follow(minX, maxX, from) {
      charts.forEach(function (g) { if (g !== from) g.updateOptions({ dateWindow: [minX, maxX] }); });
    }
    var common = { colors: COLOURS, legend: 'always', xlabel: 'frequency (Hz)', axes: { x: FREQUENCY_AXIS }, height: 300 };
    var magnitude = chart(magBox.area, rows, Object.assign({}, common, {
      labels: ['frequency (Hz)'].concat(labels), labelsDiv: magBox.legend, ylabel: 'magnitude (dB)',
      valueRange: [low, high],
      zoomCallback: function (minX, maxX) { follow(minX, maxX, magnitude); }
    }));
    magnitude.setAnnotations(annotations);
    charts.push(magnitude);
    phaseBox = chartBox(main, 'Phase', 'Degrees, -180 to +180; a wrap from one end to the other is a break in the line.');
    var phase = chart(phaseBox.area, responseRows(curves, 'phase'), Object.assign({}, common, {
      labels: ['frequency (Hz)'].concat(labels), labelsDiv: phaseBox.legend, ylabel: 'phase (degrees)',
      valueRange: [-190, 190], height: 220,
      axes: { x: FREQUENCY_AXIS, y: { ticker: function () {
        return [-180, -90, 0, 90, 180].map(function (v) { return { v: v, label: String(v) }; });
      } } },
      zoomCallback: function (minX, maxX) { follow(minX, maxX, phase); }
    }));
    charts.push(phase);
    status.markers = annotations.length;
  }

  // ---- check: the module, then every check with its diagnostics folded

  function drawCheck() {
    var module = data.module || {};
    var info = add(main, 'section', { 'class': 'facts' });
    add(info, 'h2', {}, module.name ? module.name + ' (' + data.library + ')' : data.library);
    var list = add(info, 'dl');
    [['unique id', module.unique_id], ['interface', module.interface], ['level', data.level],
     ['seed', data.seed], ['replay', data.replay]].forEach(function (pair) {
      if (pair[1] === undefined || pair[1] === null) return;
      add(list, 'dt', {}, pair[0]);
      add(list, 'dd', {}, String(pair[1]));
    });
    if (module.about) add(info, 'pre', { 'class': 'about' }, module.about);
    if (module.plugs && module.plugs.length) {
      var plugs = add(info, 'details');
      add(plugs, 'summary', {}, module.plugs.length + ' plugs');
      var plugTable = add(plugs, 'table', { 'class': 'figures' });
      var plugHead = add(plugTable, 'tr');
      ['#', 'name', 'direction', 'type', 'default', 'range or choices'].forEach(function (h) { add(plugHead, 'th', {}, h); });
      module.plugs.forEach(function (plug) {
        var row = add(plugTable, 'tr');
        plug.forEach(function (cell) { add(row, 'td', {}, cell); });
      });
    }
    var failed = data.checks.filter(function (c) { return c.status === 'FAIL' || c.status === 'SKIPPED'; }).length;
    // The tool's own summary line: "PASSED: 17 checks", "FAILED: 2 of 17 (bad_rates, timing)".
    add(main, 'p', { 'class': failed ? 'verdict failed' : 'verdict passed' }, data.summary);
    var checks = add(main, 'section', { 'class': 'checks' });
    data.checks.forEach(function (check) {
      var box = add(checks, 'div', { 'class': 'check status-' + check.status.replace(' ', '-').toLowerCase() });
      var line = add(box, 'div', { 'class': 'check-line' });
      add(line, 'span', { 'class': 'check-name' }, check.name);
      add(line, 'span', { 'class': 'check-status' }, check.status);
      add(line, 'span', { 'class': 'check-reason' }, (check.reason || 'ok') + (check.note ? ' (' + check.note + ')' : ''));
      add(line, 'span', { 'class': 'check-seconds' }, fixed(check.seconds, 2) + ' s');
      var figures = Object.assign({}, check.details, check.timing);
      var names = Object.keys(figures);
      if (names.length) {
        var chips = add(box, 'div', { 'class': 'figures-line' });
        names.forEach(function (name) {
          var chip = add(chips, 'span', { 'class': 'figure' });
          add(chip, 'b', {}, name);
          var value = figures[name];
          chip.appendChild(document.createTextNode(' ' + (typeof value === 'number' ? String(Math.round(value * 1e6) / 1e6)
            : typeof value === 'string' ? value : JSON.stringify(value))));
        });
      }
      // A check that did not pass shows its diagnostics at once. They are what
      // the module printed (its own reports), not the check's verdict.
      var more = add(box, 'details', check.status === 'PASS' ? {} : { open: '' });
      var lines = check.diagnostic_lines;
      var kept = check.diagnostics || [];
      add(more, 'summary', {}, lines === null || lines === undefined
        ? 'the module\'s output: not captured (in-process); seed and replay'
        : 'the module printed ' + (check.diagnostics_capped ? 'more than ' : '') + lines + ' line(s), ' +
          kept.length + ' kept here; seed and replay');
      add(more, 'p', {}, 'seed ' + data.seed + '; replay this run with:');
      add(more, 'pre', {}, data.replay);
      if (lines !== null && lines !== undefined) {
        add(more, 'p', {}, 'What the module and its framework printed while the check ran (its own reports, which ' +
          'hostile checks provoke; the verdict is ' + check.status + '):');
        add(more, 'pre', { 'class': 'diagnostics' }, kept.length ? kept.join('\n') +
          (lines > kept.length ? '\n... and ' + (lines - kept.length) + ' more not kept (modhost check --verbose keeps more)' : '')
          : '(the module printed nothing)');
      }
      (check.saved_files || []).forEach(function (file) { add(more, 'p', {}, 'saved ' + file); });
      if (check.not_saved) add(more, 'p', {}, 'nothing saved: ' + check.not_saved);
    });
    status.checks = data.checks.length;
  }

  var draw = { signals: drawSignals, response: drawResponse, check: drawCheck }[data.kind];
  var state = 'drawn';
  try {
    if (!draw) throw new Error('unknown report kind ' + data.kind);
    draw();
  } catch (e) {
    window.reportErrors.push('error: ' + (e && e.stack ? e.stack : e));
  }
  if (window.reportErrors.length) {
    state = 'failed';
    var problem = add(main, 'pre', { 'class': 'problem' }, 'This report could not be drawn whole:\n' + window.reportErrors.join('\n'));
    main.insertBefore(problem, main.firstChild);
  }
  var report = document.getElementById('report-status');
  report.setAttribute('data-state', state);
  report.setAttribute('data-kind', String(data.kind));
  report.setAttribute('data-version', String(data.version));
  report.setAttribute('data-charts', String(status.charts));
  report.setAttribute('data-series', String(status.series));
  report.setAttribute('data-images', String(status.images));
  report.setAttribute('data-value', String(status.value));
  if (status.markers !== undefined) report.setAttribute('data-markers', String(status.markers));
  if (status.checks !== undefined) report.setAttribute('data-checks', String(status.checks));
  report.setAttribute('data-resources', String(performance.getEntriesByType('resource').length));
  report.setAttribute('data-errors', JSON.stringify(window.reportErrors));
})();
