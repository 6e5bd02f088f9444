import { describe, expect, it } from 'vitest'
import { chapterText, extractEpub, resolveHref } from './epub'
import { epub, xhtml, zip, type Chapter } from './testPackages'

const nav = (links: string) => xhtml(`<nav epub:type="toc" xmlns:epub="http://www.idpf.org/2007/ops"><ol>${links}</ol></nav>`)
const three: Chapter[] = [
  { id: 'c1', href: 'text/one.xhtml', body: '<h1>One</h1><p>first</p>' },
  { id: 'c2', href: 'text/two.xhtml', body: '<p>second</p>' },
  { id: 'c3', href: 'text/three.xhtml', body: '<p>third</p>' },
]

describe('extractEpub', () => {
  it.each([
    ['chapters in spine order, without labels when there is no navigation', three, {}, [
      { index: 1, text: 'Onefirst' },
      { index: 2, text: 'second' },
      { index: 3, text: 'third' },
    ]],
    ['a chapter marked linear="no" is left out and the numbers close up', [three[0], { ...three[1], linear: 'no' as const }, three[2]], {}, [
      { index: 1, text: 'Onefirst' },
      { index: 2, text: 'third' },
    ]],
    ['an empty chapter consumes no number; scripts and styles are not text', [
      { id: 'c0', href: 'text/cover.xhtml', body: '<script>var x = 1</script><style>p {}</style>' },
      three[1],
    ], {}, [{ index: 1, text: 'second' }]],
    ['labels from the first link to each chapter, resolved against the navigation document’s folder', three, {
      nav: { path: 'OEBPS/nav/toc-nav.xhtml', markup: nav('<li><a href="../text/one.xhtml#top"> Chapter One </a></li><li><a href="../text/one.xhtml">Again</a></li><li><a href="../text/three.xhtml"></a></li>') },
    }, [
      { index: 1, label: 'Chapter One', text: 'Onefirst' },
      { index: 2, text: 'second' },
      { index: 3, text: 'third' },
    ]],
    ['percent-escaped hrefs name their entries', [{ id: 'c1', href: 'text/Chapter%201.xhtml', body: '<p>spaced</p>' }], {
      nav: { path: 'OEBPS/nav.xhtml', markup: nav('<li><a href="text/Chapter%201.xhtml">Spaced out</a></li>') },
    }, [{ index: 1, label: 'Spaced out', text: 'spaced' }]],
    ['a package document at the top of the archive', [{ id: 'c1', href: 'one.xhtml', body: '<p>top</p>' }], { opfPath: 'content.opf' }, [{ index: 1, text: 'top' }]],
  ])('%s', (_name, chapters, opts, expected) => {
    const doc = extractEpub(epub(chapters, opts))
    expect(doc.kind).toBe('epub')
    expect(doc.sections).toEqual(expected)
  })

  const container = (inner: string) =>
    `<?xml version="1.0"?><container xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles>${inner}</rootfiles></container>`
  it.each([
    ['no container', zip({ mimetype: 'application/epub+zip' }), 'Not an EPUB: the container manifest is missing.'],
    ['no rootfile', zip({ 'META-INF/container.xml': container('') }), 'This EPUB has no readable manifest.'],
    ['an empty rootfile path', zip({ 'META-INF/container.xml': container('<rootfile full-path=""/>') }), 'This EPUB has no readable manifest.'],
    ['a package document that is not there', zip({ 'META-INF/container.xml': container('<rootfile full-path="OPS/book.opf"/>') }), 'EPUB manifest OPS/book.opf is missing.'],
    ['no chapter with text', epub([{ id: 'c1', href: 'a.xhtml', body: '   ' }]), 'No readable chapters found in this EPUB.'],
  ])('fails on %s', (_name, bytes, message) => {
    expect(() => extractEpub(bytes)).toThrow(message)
  })
})

describe('chapterText', () => {
  it('reads markup that is not well-formed XHTML with the HTML parser', () => {
    expect(chapterText('<html><body><p>open<br>ended &amp; loose<p>next</body></html>')).toBe('openended & loosenext')
  })
  it('keeps the line layout of the markup', () => {
    expect(chapterText(xhtml('\n<p>one</p>\n\n\n\n<p>two  </p>\n'))).toBe('one\n\ntwo')
  })
})

describe('resolveHref', () => {
  it.each([
    ['OEBPS/', 'text/a.xhtml', 'OEBPS/text/a.xhtml'],
    ['OEBPS/', '../a.xhtml', 'a.xhtml'],
    ['', '../../a.xhtml', 'a.xhtml'],
    ['OEBPS/', '/text/./b.xhtml', 'OEBPS/text/b.xhtml'],
  ])('%s + %s', (folder, href, path) => {
    expect(resolveHref(folder, href)).toBe(path)
  })
})
