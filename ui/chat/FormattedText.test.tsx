import { render } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import { FormattedText } from './FormattedText'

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
})
