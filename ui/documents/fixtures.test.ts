// Files made by the tools people's documents come from (pandoc's Word and
// EPUB writers; tests/fixtures/documents/make.sh), not by our own helpers:
// their styles, numbering, tables and navigation are as such tools write them.
import { readFileSync } from 'node:fs'
import path from 'node:path'
import { describe, expect, it } from 'vitest'
import { extractDocx } from './docx'
import { extractEpub } from './epub'

const fixture = (name: string) => new Uint8Array(readFileSync(path.resolve(__dirname, '../../tests/fixtures/documents', name)))

const FEES = ['Vessel', 'Per night', 'Per week', 'Dinghy', '4 coins', '20 coins', 'Sailing boat', '12 coins', '70 coins']
const SAFETY = [
  'Wear a life jacket on the pontoons.',
  'Report fuel spills to the harbour master at once.',
  'No swimming inside the harbour walls.',
]

describe('documents written by pandoc', () => {
  it('a Word document: the title block, then a section per heading of any level, tables row by row', () => {
    expect(extractDocx(fixture('handbook.docx'))).toEqual({
      kind: 'docx',
      sections: [
        { index: 1, text: 'Harbour Operations Handbook\nPort Office' },
        {
          index: 2,
          label: 'Opening hours',
          text: 'Opening hours\nThe harbour opens at dawn and closes one hour after sunset. Boats waiting outside the breakwater keep to the red buoys.',
        },
        { index: 3, label: 'Winter schedule', text: 'Winter schedule\nFrom November to February the gate opens at eight.' },
        { index: 4, label: 'Fees', text: ['Fees', ...FEES, 'Fees are paid at the office on the north quay.'].join('\n') },
        { index: 5, label: 'Safety', text: ['Safety', ...SAFETY, 'The harbour master’s word is final in all matters of berthing.'].join('\n') },
      ],
    })
  })

  it('an EPUB: one section per spine chapter, the title page included, labelled from the navigation document', () => {
    const { kind, sections } = extractEpub(fixture('handbook.epub'))
    expect(kind).toBe('epub')
    expect(sections.map((s) => [s.index, s.label])).toEqual([
      [1, 'Title Page'],
      [2, 'Opening hours'],
      [3, 'Fees'],
      [4, 'Safety'],
    ])
    // Paragraphs stay on their lines; the sub-heading stays in its chapter.
    expect(sections[1].text).toBe(
      'Opening hours\nThe harbour opens at dawn and closes one hour after sunset. Boats waiting outside the breakwater keep to the red buoys.\n\nWinter schedule\nFrom November to February the gate opens at eight.',
    )
    expect(sections[2].text.split('\n').filter((l) => l !== '')).toEqual(['Fees', ...FEES, 'Fees are paid at the office on the north quay.'])
    expect(sections[3].text.split('\n').filter((l) => l !== '').slice(1, 4)).toEqual(SAFETY)
  })
})
