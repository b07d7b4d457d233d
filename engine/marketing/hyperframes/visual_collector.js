// Measures the current frame of a block page: the root's box and one item per
// visible text element inside it. Evaluated in the page by the visual check;
// this file is one function expression.
() => {
  const root = document.getElementById('root');
  if (!root) return null;
  const boxOf = (element) => {
    const r = element.getBoundingClientRect();
    return { x: r.x + window.scrollX, y: r.y + window.scrollY, w: r.width, h: r.height };
  };
  // Opacity is not inherited as a computed value, so a faded parent is
  // found only by multiplying up to the root.
  const effectiveOpacity = (element) => {
    let opacity = 1;
    for (let node = element; node; node = node.parentElement) {
      opacity *= parseFloat(getComputedStyle(node).opacity);
      if (!(opacity > 0)) return 0;
      if (node === root) break;
    }
    return opacity;
  };
  const elements = [];
  const items = [];
  for (const element of root.querySelectorAll('*')) {
    const ownText = Array.from(element.childNodes).some(
      (node) => node.nodeType === Node.TEXT_NODE && node.textContent.trim() !== '');
    if (!ownText) continue;
    const style = getComputedStyle(element);
    if (style.display === 'none' || style.visibility === 'hidden') continue;
    if (effectiveOpacity(element) < 0.5) continue;
    const box = boxOf(element);
    if (!(box.w > 0 && box.h > 0)) continue;
    const fontSize = parseFloat(style.fontSize) || 0;
    const spacing = style.letterSpacing === 'normal' ? 0 : parseFloat(style.letterSpacing) || 0;
    const text = Array.from((element.textContent || '').trim().replace(/\s+/g, ' ')).slice(0, 60).join('');
    elements.push(element);
    items.push({
      text,
      ...box,
      font_size: fontSize,
      letter_spacing_em: fontSize > 0 ? spacing / fontSize : 0,
      contains: [],
    });
  }
  items.forEach((item, i) => {
    elements.forEach((other, j) => {
      if (i !== j && elements[i].contains(other)) item.contains.push(j);
    });
  });
  return { root: boxOf(root), items };
}
