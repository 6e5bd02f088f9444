import { render } from '@testing-library/react'
import { afterEach, describe, expect, it } from 'vitest'
import { FormattedText, cutRuns, cutSpans, liveLayout, paragraphs } from './FormattedText'
import { parseInline } from './format'

describe('FormattedText', () => {
  it('draws bold, italic and code as their elements', () => {
    const { container } = render(<FormattedText text={'**Bold** then *it* and `code`'} />)
    expect(container.querySelector('strong')?.textContent).toBe('Bold')
    expect(container.querySelector('em')?.textContent).toBe('it')
    expect(container.querySelector('code')?.textContent).toBe('code')
    expect(container.textContent).toBe('Bold then it and code')
  })

  it.each([
    ['a script tag', '<script>window.__pwned = 1</script>'],
    ['an image with a handler', '<img src=x onerror="window.__pwned = 1">'],
    ['entities', '&lt;b&gt; &amp; &#60;i&#62;'],
    ['markup inside bold', '**<b onclick="x()">hi</b>**'],
    ['markup inside code', '`<iframe src="https://example.com"></iframe>`'],
  ])('shows %s as typed and makes no element of it', (_what, text) => {
    const { container } = render(<FormattedText text={text} />)
    expect(container.querySelectorAll('script, img, iframe, b, i').length).toBe(0)
    expect(container.textContent).toBe(text.replace(/^\*\*|\*\*$/g, '').replace(/^`|`$/g, ''))
    expect((window as unknown as { __pwned?: number }).__pwned).toBeUndefined()
  })

  it.each([
    ['one paragraph', 'Hello there', ['Hello there']],
    ['two paragraphs', 'One.\n\nTwo.', ['One.\n\n', 'Two.']],
    ['a single line break stays inside', 'One\nstill one\n\nTwo', ['One\nstill one\n\n', 'Two']],
    ['a longer run of breaks ends the first', 'A\n\n\nB', ['A\n\n\n', 'B']],
    ['a blank line at the end', 'A\n\n', ['A\n\n']],
    ['a blank line at the start', '\n\nA', ['\n\n', 'A']],
    ['a bold span across a blank line is not cut', '**a\n\nb** c\n\nd', ['**a\n\nb** c\n\n', 'd']],
    ['marked spans in later paragraphs', 'x\n\n*it* and `c`', ['x\n\n', '*it* and `c`']],
  ])('cuts %s after its blank lines, keeping every character', (_what, text, expected) => {
    const cut = paragraphs(parseInline(text))
    const marked = (s: { text: string; bold?: boolean; italic?: boolean; code?: boolean }) =>
      s.bold ? `**${s.text}**` : s.italic ? `*${s.text}*` : s.code ? `\`${s.text}\`` : s.text
    expect(cut.map((p) => p.map(marked).join(''))).toEqual(expected)
    const { container } = render(<FormattedText text={text} />)
    expect(container.querySelectorAll('.para').length).toBe(expected.length)
    expect(container.textContent).toBe(parseInline(text).map((s) => s.text).join(''))
  })

  it('keeps the nodes of finished paragraphs while the last one grows', () => {
    const { container, rerender } = render(<FormattedText text={'First **part**.\n\nSecond'} />)
    const [first, second] = container.querySelectorAll('.para')
    const firstText = first.firstChild?.firstChild
    rerender(<FormattedText text={'First **part**.\n\nSecond grows'} />)
    rerender(<FormattedText text={'First **part**.\n\nSecond grows.\n\nThird'} />)
    const now = container.querySelectorAll('.para')
    expect(now.length).toBe(3)
    expect(now[0]).toBe(first)
    expect(now[0].firstChild?.firstChild).toBe(firstText)
    expect(now[1]).toBe(second)
    expect(now[1].textContent).toBe('Second grows.\n\n')
    expect(now[2].textContent).toBe('Third')
  })
})

describe('cutSpans', () => {
  const plain = (text: string) => ({ text })
  it.each([
    ['no cuts', [plain('abcdef')], [], [['abcdef']]],
    ['a cut inside one span', [plain('abcdef')], [2], [['ab'], ['cdef']]],
    ['two cuts inside one span', [plain('abcdef')], [2, 4], [['ab'], ['cd'], ['ef']]],
    ['a cut on a span boundary', [plain('abc'), { text: 'def', bold: true }], [3], [['abc'], ['def']]],
    ['a cut across a marked span keeps its mark on both sides', [plain('ab'), { text: 'cdef', italic: true }], [4], [['ab', 'cd'], ['ef']]],
    ['cuts in different spans', [plain('abc'), { text: 'de', code: true }, plain('fgh')], [1, 6], [['a'], ['bc', 'de', 'f'], ['gh']]],
  ])('%s', (_what, spans, cuts, expected) => {
    const runs = cutSpans(spans, cuts)
    expect(runs.map((r) => r.map((s) => s.text))).toEqual(expected)
    // Every character once, in order, with its mark.
    expect(runs.flat().map((s) => s.text).join('')).toBe(spans.map((s) => s.text).join(''))
    const marks = (list: typeof spans) =>
      list.flatMap((s) => [...s.text].map(() => `${!!(s as { bold?: boolean }).bold}${!!(s as { italic?: boolean }).italic}${!!(s as { code?: boolean }).code}`))
    expect(marks(runs.flat())).toEqual(marks(spans))
  })
})

describe('cutRuns', () => {
  const shown = (runs: ReturnType<typeof cutRuns>) => runs.map((r) => r.map((s) => (s.hanging ? `[${s.text}]` : s.text)).join('|'))
  it.each([
    ['a cut after a word and a space: the space hangs at the start of the next run', 'ab cd ef', [3], ['ab', '[ ]|cd ef']],
    ['several spaces hang together', 'ab   cd', [5], ['ab', '[   ]|cd']],
    ['a cut inside a word (a broken word) hangs nothing', 'abcdef', [3], ['abc', 'def']],
    ['a cut after a line break hangs nothing', 'ab\ncd', [3], ['ab\n', 'cd']],
    ['two cuts', 'aa bb cc', [3, 6], ['aa', '[ ]|bb', '[ ]|cc']],
  ])('%s', (_what, text, cuts, expected) => {
    const runs = cutRuns([{ text }], cuts)
    expect(shown(runs)).toEqual(expected)
    expect(runs.flat().map((s) => s.text).join('')).toBe(text)
  })

  it('keeps a marked span marked on both sides of a cut, its hanging space too', () => {
    const runs = cutRuns([{ text: 'x ' }, { text: 'bold words here', bold: true }], [7])
    expect(runs.map((r) => r.map((s) => [s.text, !!s.bold, !!s.hanging]))).toEqual([
      [['x ', false, false], ['bold', true, false]],
      [[' ', true, true], ['words here', true, false]],
    ])
  })
})

describe('FormattedText while live', () => {
  const measure = liveLayout.settledLength
  afterEach(() => {
    liveLayout.settledLength = measure
  })
  // Lines of five characters: everything before the tail's last line settles.
  const fiveWide = (el: HTMLElement) => {
    const shown = [...el.childNodes].filter((n) => !(n instanceof HTMLElement && n.classList.contains('hanging'))).map((n) => n.textContent).join('')
    return shown.length > 10 ? Math.floor((shown.length - 1) / 5) * 5 : 0
  }
  const blocks = (c: HTMLElement) => [...c.querySelectorAll('.para')].map((p) => p.textContent)

  it('sets the finished lines apart as the text grows and draws the paragraph whole when it ends', () => {
    liveLayout.settledLength = fiveWide
    const { container, rerender } = render(<FormattedText text={'aaaa bbbb cc'} live />)
    // The space that ended the line hangs, hidden, at the start of the next run.
    expect(blocks(container)).toEqual(['aaaa bbbb', ' cc'])
    expect(container.querySelector('.para + .para > .hanging')?.textContent).toBe(' ')
    rerender(<FormattedText text={'aaaa bbbb cccc dddd eeee f'} live />)
    expect(blocks(container).join('')).toBe('aaaa bbbb cccc dddd eeee f')
    expect(blocks(container).length).toBeGreaterThan(2)
    // The settled runs keep their nodes while the tail grows.
    const first = container.querySelector('.para')
    rerender(<FormattedText text={'aaaa bbbb cccc dddd eeee ff'} live />)
    expect(container.querySelector('.para')).toBe(first)
    rerender(<FormattedText text={'aaaa bbbb cccc dddd eeee ff'} />)
    expect(blocks(container)).toEqual(['aaaa bbbb cccc dddd eeee ff'])
  })

  it('starts over when a mark closes across a cut, so no run is cut where no line starts', () => {
    liveLayout.settledLength = fiveWide
    const { container, rerender } = render(<FormattedText text={'**aa bbbb cccc d'} live />)
    expect(blocks(container).length).toBeGreaterThan(1)
    expect(container.querySelector('strong')).toBeNull()
    // The closing marks take the opening ones out of the text before the cut.
    liveLayout.settledLength = () => 0
    rerender(<FormattedText text={'**aa bbbb cccc d** e'} live />)
    expect(blocks(container)).toEqual(['aa bbbb cccc d e'])
    expect(container.querySelector('strong')?.textContent).toBe('aa bbbb cccc d')
  })

  it('draws the same text and paragraphs as when finished, in a page without layout', () => {
    const text = 'First **part**.\n\nSecond *grows* on'
    const { container, rerender } = render(<FormattedText text={text} live />)
    expect(container.textContent).toBe(parseInline(text).map((s) => s.text).join(''))
    expect(container.querySelectorAll('.para').length).toBe(2)
    rerender(<FormattedText text={text} />)
    expect(container.querySelectorAll('.para').length).toBe(2)
    expect(container.textContent).toBe(parseInline(text).map((s) => s.text).join(''))
  })
})
