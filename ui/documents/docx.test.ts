import { describe, expect, it } from 'vitest'
import { extractDocx } from './docx'
import { docx, para, run, zip } from './testPackages'
import { MAX_ZIP_ENTRIES, TOO_LARGE_UNPACKED, TOO_MANY_ENTRIES } from './zip'

const sections = (body: string) => extractDocx(docx(body)).sections

describe('extractDocx', () => {
  it.each([
    [
      'text before the first heading has no label; headings open labelled sections',
      para(run('Intro')) + para(run('Part one'), 'Heading1') + para(run('body 1')) + para(run('Part two'), 'Heading2') + para(run('body 2')),
      [
        { index: 1, text: 'Intro' },
        { index: 2, label: 'Part one', text: 'Part one\nbody 1' },
        { index: 3, label: 'Part two', text: 'Part two\nbody 2' },
      ],
    ],
    [
      'a heading without text opens nothing; heading1 and Heading7 are ordinary',
      para(run('Start'), 'Heading1') + para('', 'Heading2') + para(run('low'), 'heading1') + para(run('seven'), 'Heading7'),
      [{ index: 1, label: 'Start', text: 'Start\nlow\nseven' }],
    ],
    ['a heading right after a heading holds only itself', para(run('A'), 'Heading1') + para(run('B'), 'Heading1'), [
      { index: 1, label: 'A', text: 'A' },
      { index: 2, label: 'B', text: 'B' },
    ]],
    [
      'table cells read as their paragraphs, row by row',
      `<w:tbl><w:tr><w:tc>${para(run('a1'))}</w:tc><w:tc>${para(run('b1'))}</w:tc></w:tr><w:tr><w:tc>${para(run('a2'))}</w:tc></w:tr></w:tbl>`,
      [{ index: 1, text: 'a1\nb1\na2' }],
    ],
    [
      'a text box is read inside its paragraph and again on its own',
      para(run('outer ') + `<w:r><w:pict><w:txbxContent>${para(run('boxed'))}</w:txbxContent></w:pict></w:r>`),
      [{ index: 1, text: 'outer boxed\nboxed' }],
    ],
    [
      'tracked changes: inserted text is read, deleted text is not',
      para(run('keep ') + `<w:ins>${run('added')}</w:ins><w:del><w:r><w:delText>gone</w:delText></w:r></w:del>`),
      [{ index: 1, text: 'keep added' }],
    ],
    [
      'fields: the result is read, the instruction is not',
      para(`<w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText> PAGE </w:instrText></w:r><w:r><w:fldChar w:fldCharType="separate"/></w:r>${run('7')}<w:r><w:fldChar w:fldCharType="end"/></w:r>`),
      [{ index: 1, text: '7' }],
    ],
    [
      'tabs and breaks; runs of spaces shortened',
      para(run('a') + '<w:r><w:tab/></w:r>' + run('b    c') + '<w:r><w:br/></w:r>' + run('d')),
      [{ index: 1, text: 'a\tb c\nd' }],
    ],
  ])('%s', (_name, body, expected) => {
    expect(sections(body)).toEqual(expected)
  })

  it.each([
    ['no main part', zip({ 'word/other.xml': '<x/>' }), 'Not a Word document: word/document.xml is missing.'],
    ['a main part that does not parse', zip({ 'word/document.xml': '<w:document><unclosed>' }), 'This Word document could not be read.'],
    ['only empty paragraphs', docx(para('') + para(run('   '))), 'No readable text found in this document.'],
    ['bytes that are no archive', new TextEncoder().encode('just some text, not a zip'), /./],
  ])('fails on %s', (_name, bytes, message) => {
    expect(() => extractDocx(bytes)).toThrow(message)
  })

  it('refuses a main part that declares entities, at once', () => {
    const lol = '<!DOCTYPE w:document [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;"><!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;"><!ENTITY e "&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;"><!ENTITY f "&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;"><!ENTITY g "&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;"><!ENTITY h "&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;">]>'
    const bytes = zip({
      'word/document.xml': `<?xml version="1.0"?>${lol}<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>&h;</w:t></w:r></w:p></w:body></w:document>`,
    })
    const start = performance.now()
    expect(() => extractDocx(bytes)).toThrow('This Word document could not be read.')
    expect(performance.now() - start).toBeLessThan(2000)
  })

  it('refuses an entry that claims to unpack past the cap, without inflating it', () => {
    const bytes = docx(para(run('small')))
    // The sizes an archive declares are what the reader trusts: claim 4 GB.
    const view = new DataView(bytes.buffer)
    for (let at = 0; at + 4 <= bytes.length; at++) {
      const sig = view.getUint32(at, true)
      const name = (nameAt: number, length: number) => new TextDecoder().decode(bytes.subarray(nameAt, nameAt + length))
      if (sig === 0x02014b50 && name(at + 46, view.getUint16(at + 28, true)) === 'word/document.xml') view.setUint32(at + 24, 0xfffffff0, true)
      if (sig === 0x04034b50 && name(at + 30, view.getUint16(at + 26, true)) === 'word/document.xml') view.setUint32(at + 22, 0xfffffff0, true)
    }
    expect(() => extractDocx(bytes)).toThrow(TOO_LARGE_UNPACKED)
  })

  it('refuses an archive with too many entries', () => {
    const entries: Record<string, string> = {}
    for (let i = 0; i <= MAX_ZIP_ENTRIES; i++) entries[`f${i}`] = ''
    expect(() => extractDocx(zip(entries))).toThrow(TOO_MANY_ENTRIES)
  })
})
