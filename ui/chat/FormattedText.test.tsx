import { render } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import { FormattedText, paragraphs } from './FormattedText'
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
