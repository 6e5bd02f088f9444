import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import {
  addDocument,
  deleteDocument,
  documentPath,
  documentsUsage,
  pruneDocuments,
  readExtracted,
  readOriginalImage,
  setDocumentFs,
} from './store'
import { DOCUMENT_KINDS, documentKind, MAX_ATTACHMENT_BYTES } from './kinds'
import { MemoryFs } from './testFs'
import { docx, para, run } from './testPackages'

let fs: MemoryFs
beforeEach(() => {
  fs = new MemoryFs()
  setDocumentFs(fs)
})
afterEach(() => setDocumentFs(null))

const text = (s: string) => new TextEncoder().encode(s)

describe('documentKind', () => {
  it.each([
    ['Report.PDF', 'pdf'],
    ['notes.Markdown', 'text'],
    ['photo.JPEG', 'image'],
    ['book.epub', 'epub'],
    ['json', 'text'],
    ['log', 'text'],
    ['archive.tar.gz', null],
    ['trailing.', null],
    ['movie.mp4', null],
  ])('%s', (name, kind) => {
    expect(documentKind(name)).toBe(kind)
  })
  it('has the 33 extensions, each once', () => {
    expect(new Set(DOCUMENT_KINDS.map(([ext]) => ext)).size).toBe(33)
  })
})

describe('addDocument', () => {
  it('stores the bytes unchanged and the extraction as compact JSON beside them', async () => {
    const bytes = docx(para(run('Title'), 'Heading1') + para(run('body')))
    const { attachment, doc } = await addDocument('plan.docx', bytes)
    expect(attachment).toMatchObject({ name: 'plan.docx', kind: 'docx', bytes: bytes.length, sectionCount: 1, tokens: Math.ceil('Title\nbody'.length / 4) })
    expect(Object.keys(attachment)).toEqual(['id', 'name', 'kind', 'bytes', 'tokens', 'sectionCount'])
    expect(attachment.id).toMatch(/^\d+-\d+$/)
    expect(fs.files.get(`documents/${attachment.id}`)).toEqual(bytes)
    const json = new TextDecoder().decode(fs.files.get(`documents/${attachment.id}.json`))
    expect(json).toBe('{"kind":"docx","sections":[{"index":1,"label":"Title","text":"Title\\nbody"}]}')
    expect(await readExtracted(attachment.id)).toEqual(doc)
  })

  it('stores a text file without text as 0 sections and 0 tokens', async () => {
    const { attachment } = await addDocument('blank.txt', text('  \n\n '))
    expect(attachment).toMatchObject({ sectionCount: 0, tokens: 0 })
  })

  it.each([
    ['a type it cannot read', 'movie.mp4', new Uint8Array(3), 'movie.mp4 is not a file type this app can read.'],
    ['one byte past the limit', 'big.txt', new Uint8Array(MAX_ATTACHMENT_BYTES + 1), 'big.txt is too large to attach.'],
    ['an extraction that fails', 'bad.docx', text('not a zip'), /./],
  ])('refuses %s and writes nothing', async (_name, name, bytes, message) => {
    await expect(addDocument(name, bytes)).rejects.toThrow(message)
    expect(fs.writes).toEqual([])
  })

  it('never overwrites a document already on disk under the next id', async () => {
    const first = await addDocument('a.txt', text('one'))
    const [ms, n] = first.attachment.id.split('-').map(Number)
    // Every id the next few documents could get within this millisecond and the next.
    for (let t = ms; t < ms + 2000; t++) for (let k = n + 1; k < n + 4; k++) fs.files.set(`documents/${t}-${k}`, text('older'))
    const second = await addDocument('b.txt', text('two'))
    expect(new TextDecoder().decode(fs.files.get(`documents/${second.attachment.id}`))).toBe('two')
    expect([...fs.files.values()].filter((b) => new TextDecoder().decode(b) === 'older')).toHaveLength(2000 * 3)
  })

  it('fails with the file access error and leaves no record when the folder cannot be made', async () => {
    fs.mkdir = async () => {
      throw 'mkdir documents: Permission denied'
    }
    await expect(addDocument('a.txt', text('x'))).rejects.toThrow('mkdir documents: Permission denied')
  })
})

describe('the folder', () => {
  const put = (name: string, size = 1) => fs.files.set(`documents/${name}`, new Uint8Array(size))
  beforeEach(() => fs.folders.add('documents'))

  it('usage counts stored files and sizes every file', async () => {
    put('1-0', 10)
    put('1-0.json', 5)
    put('1-1', 20)
    put('1-1.json', 7)
    fs.folders.add('documents/inner')
    expect(await documentsUsage()).toEqual({ bytes: 42, count: 2 })
  })

  it('usage of a missing folder is nothing', async () => {
    fs.folders.clear()
    expect(await documentsUsage()).toEqual({ bytes: 0, count: 0 })
  })

  it.each([
    ['an empty set empties the files, counting documents only; folders stay', [], ['1-0', '1-0.json', '2-0', '2-0.json', '9-9.json'], 2, []],
    ['kept ids keep both files; a stray record goes uncounted', ['1-0'], ['1-0', '1-0.json', '2-0', '9-9.json'], 1, ['1-0', '1-0.json']],
  ])('prune: %s', async (_name, keep, names, removed, left) => {
    for (const n of names) put(n)
    fs.folders.add('documents/inner')
    expect(await pruneDocuments(new Set(keep))).toBe(removed)
    expect([...fs.files.keys()].map((p) => p.slice('documents/'.length)).sort()).toEqual(left)
    expect(fs.folders.has('documents/inner')).toBe(true)
  })

  it('delete removes both files and never fails', async () => {
    put('3-1')
    put('3-1.json')
    await deleteDocument('3-1')
    await deleteDocument('3-1')
    expect(fs.files.size).toBe(0)
  })

  it('reads back null for a missing or broken record, and no image for a missing file', async () => {
    put('4-0.json')
    fs.files.set('documents/4-0.json', text('{broken'))
    expect(await readExtracted('4-0')).toBeNull()
    expect(await readExtracted('5-0')).toBeNull()
    expect(await readOriginalImage({ id: '5-0', name: 'x.png', kind: 'image', bytes: 1, tokens: 1, sectionCount: 1 })).toBeNull()
  })

  it('reads a stored picture back as a data URI of its type', async () => {
    fs.files.set('documents/6-0', new Uint8Array([1, 2, 3, 250]))
    expect(await readOriginalImage({ id: '6-0', name: 'Shot.JPG', kind: 'image', bytes: 4, tokens: 1, sectionCount: 1 })).toBe('data:image/jpeg;base64,AQID+g==')
  })

  it.each(['../conversations/index', '1-0/../../x', '', 'abc', '1-0.json'])('never makes a path of the id %j', async (id) => {
    expect(() => documentPath(id)).toThrow()
    expect(await readExtracted(id)).toBeNull()
    fs.files.set('documents/1-0', text('kept'))
    await deleteDocument(id)
    expect(fs.files.has('documents/1-0')).toBe(true)
  })
})
