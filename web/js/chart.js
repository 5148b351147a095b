// The live chart: delay and loss of this session as two SVG lines.
import { t } from './i18n.js';

const MAX_POINTS = 300;

export class Chart {
  constructor(delayLine, lossLine, rangeText) {
    this.delayLine = delayLine;
    this.lossLine = lossLine;
    this.rangeText = rangeText;
    this.samples = [];
  }

  clear() {
    this.samples = [];
    this.draw();
  }

  add(delay, loss) {
    this.samples.push([delay, loss]);
    if (this.samples.length > MAX_POINTS) this.samples.shift();
    this.draw();
  }

  draw() {
    const n = this.samples.length;
    if (!n) {
      this.delayLine.setAttribute('points', '');
      this.lossLine.setAttribute('points', '');
      this.rangeText.textContent = t('chart.none');
      return;
    }
    const top = Math.max(10, ...this.samples.map(([d]) => d)) * 1.1;
    const x = (i) => (n === 1 ? 300 : (i * 300) / (n - 1)).toFixed(1);
    // 5 units of margin keep a line at 0 or at the top visible
    const y = (v, max) => (95 - (Math.min(v, max) * 90) / max).toFixed(1);
    this.delayLine.setAttribute('points', this.samples.map(([d], i) => `${x(i)},${y(d, top)}`).join(' '));
    this.lossLine.setAttribute('points', this.samples.map(([, l], i) => `${x(i)},${y(l, 100)}`).join(' '));
    const last = this.samples[n - 1];
    this.rangeText.textContent = t('chart.range', { n, top: Math.round(top), delay: last[0], loss: last[1] });
  }
}
