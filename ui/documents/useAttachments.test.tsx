import { act, renderHook, waitFor } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import type { ExtractedDocument } from '../chat/types'
import { setBridge } from '../shell/bridge'
import { FakeBridge } from '../test/fakeBridge'
import { MAX_ATTACHMENT_BYTES } from './kinds'
import { chooseFiles, useAttachments, type AttachmentDeps } from './useAttachments'

let bridge: FakeBridge
let reads: Array<{ path: string; resolve: (bytes: ArrayBuffer) => void; reject: (text: string) => void }>
let deleted: string[]
let ids: number

const fakeAdd: AttachmentDeps['addDocument'] = async (name, bytes) => {
  if (name.startsWith('bad')) throw new Error(`${name}: broken`)
  const id = `1-${ids++}`
  const doc: ExtractedDocument = name.endsWith('.png')
    ? { kind: 'image', sections: [], image: { dataUri: `data:image/png;base64,${id}`, width: 1, height: 1 } }
    : { kind: 'pdf', sections: [{ index: 1, text: new TextDecoder().decode(bytes) }], ...(name.startsWith('scan') ? { warning: '1 of 2 pages hold no extractable text, probably scanned images.' } : {}) }
  return { attachment: { id, name, kind: doc.kind, bytes: bytes.length, tokens: 1, sectionCount: 1 }, doc }
}

beforeEach(() => {
  bridge = new FakeBridge()
  reads = []
  deleted = []
  ids = 0
  bridge.on('read_dropped_file', ({ path, maxBytes }) => {
    expect(maxBytes).toBe(MAX_ATTACHMENT_BYTES)
    return new Promise((resolve, reject) => reads.push({ path, resolve, reject }))
  })
  setBridge(bridge)
})
afterEach(() => setBridge(null))

function setup(choose: AttachmentDeps['choose'] = async () => []) {
  const hook = renderHook(() =>
    useAttachments({ addDocument: fakeAdd, deleteDocument: async (id) => void deleted.push(id), choose }),
  )
  return hook
}
const drop = (...paths: string[]) => act(() => void bridge.emit('window://drag-drop', { type: 'drop', paths }))
const answer = async (text: string) => {
  await waitFor(() => expect(reads.length).toBeGreaterThan(0))
  const r = reads.shift()!
  await act(async () => r.resolve(new TextEncoder().encode(text).buffer as ArrayBuffer))
}

describe('useAttachments', () => {
  it('tracks dragging over the window', async () => {
    const { result } = setup()
    await waitFor(() => expect(bridge.listenerCount('window://drag-drop')).toBe(1))
    act(() => void bridge.emit('window://drag-drop', { type: 'enter', paths: [] }))
    expect(result.current.dropping).toBe(false)
    act(() => void bridge.emit('window://drag-drop', { type: 'over', paths: [] }))
    expect(result.current.dropping).toBe(true)
    act(() => void bridge.emit('window://drag-drop', { type: 'leave', paths: [] }))
    expect(result.current.dropping).toBe(false)
  })

  it('reads dropped files in order; a type it cannot read is refused in the page', async () => {
    const { result } = setup()
    await waitFor(() => expect(bridge.listenerCount('window://drag-drop')).toBe(1))
    await drop('/home/u/movie.mp4', '/home/u/Report.PDF', '/home/u/shot.png')
    expect(result.current.error).toBe('movie.mp4 is not a file type this app can read.')
    // While the native side reads, nothing is busy yet.
    await waitFor(() => expect(reads.map((r) => r.path)).toEqual(['/home/u/Report.PDF']))
    expect(result.current.busy).toBeNull()
    await answer('report text')
    await answer('png bytes')
    await waitFor(() => expect(result.current.attachments.map((a) => a.name)).toEqual(['Report.PDF', 'shot.png']))
    // The good file that followed cleared the error.
    expect(result.current.error).toBeNull()
    expect(result.current.previews).toEqual({ '1-1': 'data:image/png;base64,1-1' })
    expect(bridge.callsOf('read_dropped_file').map((c) => c.args.path)).toEqual(['/home/u/Report.PDF', '/home/u/shot.png'])
  })

  it('keeps the native error text, and a warning with the added file', async () => {
    const { result } = setup()
    await waitFor(() => expect(bridge.listenerCount('window://drag-drop')).toBe(1))
    await drop('/tmp/scan.pdf', '/tmp/huge.pdf')
    await answer('scanned')
    await waitFor(() => expect(reads).toHaveLength(1))
    await act(async () => reads.shift()!.reject('huge.pdf is 150.0 MB, which is larger than this app will read.'))
    await waitFor(() => expect(result.current.error).toBe('huge.pdf is 150.0 MB, which is larger than this app will read.'))
    expect(result.current.attachments.map((a) => a.name)).toEqual(['scan.pdf'])
    act(() => result.current.clearError())
    expect(result.current.error).toBeNull()
  })

  it('shows a warning of the added document, and an extraction failure adds nothing', async () => {
    const { result } = setup()
    await waitFor(() => expect(bridge.listenerCount('window://drag-drop')).toBe(1))
    await drop('/tmp/scan.pdf')
    await answer('x')
    await waitFor(() => expect(result.current.error).toBe('1 of 2 pages hold no extractable text, probably scanned images.'))
    expect(result.current.attachments).toHaveLength(1)
    await drop('/tmp/bad.pdf')
    await answer('x')
    await waitFor(() => expect(result.current.error).toBe('bad.pdf: broken'))
    expect(result.current.attachments).toHaveLength(1)
    expect(result.current.busy).toBeNull()
  })

  it('chosen files: a file over the limit is refused before it is read, the others are added', async () => {
    const big = { name: 'big.pdf', size: MAX_ATTACHMENT_BYTES + 1, arrayBuffer: () => Promise.reject('must not be read') } as unknown as File
    const small = new File(['hello'], 'a.pdf')
    const { result } = setup(async (accept) => {
      expect(accept.split(',').slice(0, 4)).toEqual(['.pdf', '.docx', '.epub', '.txt'])
      return [small, big]
    })
    act(() => result.current.pick())
    await waitFor(() => expect(result.current.error).toBe('big.pdf is too large to attach.'))
    expect(result.current.attachments.map((a) => a.name)).toEqual(['a.pdf'])
  })

  it.each<[string, () => File[], string[], string | null]>([
    ['cancelled: nothing added, no error', () => [], [], null],
    ['several: added in the order the chooser lists them', () => [new File(['b'], 'b.txt'), new File(['a'], 'a.txt')], ['b.txt', 'a.txt'], null],
    [
      'a file that cannot be read: the one before it still added, then its error',
      () => [new File(['c'], 'c.txt'), { name: 'gone.pdf', size: 3, arrayBuffer: () => Promise.reject(new Error('NotReadableError')) } as unknown as File],
      ['c.txt'],
      'NotReadableError',
    ],
  ])('chosen files, %s', async (_name, files, added, error) => {
    let chosen = false
    const { result } = setup(async () => {
      chosen = true
      return files()
    })
    act(() => result.current.pick())
    await waitFor(() => expect(chosen).toBe(true))
    if (added.length > 0) await waitFor(() => expect(result.current.attachments.map((a) => a.name)).toEqual(added))
    if (error !== null) await waitFor(() => expect(result.current.error).toContain(error))
    await act(async () => {})
    expect(result.current.attachments.map((a) => a.name)).toEqual(added)
    expect(result.current.busy).toBeNull()
    if (error === null) expect(result.current.error).toBeNull()
  })

  it('the chooser is an input of type file for several files, never placed in the page; cancel answers none', async () => {
    const clicked: HTMLInputElement[] = []
    const click = HTMLInputElement.prototype.click
    HTMLInputElement.prototype.click = function (this: HTMLInputElement) {
      clicked.push(this)
      this.dispatchEvent(new Event('cancel'))
    }
    try {
      await expect(chooseFiles('.pdf,.txt')).resolves.toEqual([])
    } finally {
      HTMLInputElement.prototype.click = click
    }
    expect(clicked).toHaveLength(1)
    expect([clicked[0].type, clicked[0].multiple, clicked[0].accept, clicked[0].isConnected]).toEqual(['file', true, '.pdf,.txt', false])
  })

  it('remove deletes the files; take hands over every attachment with its text and empties the list', async () => {
    const { result } = setup()
    await waitFor(() => expect(bridge.listenerCount('window://drag-drop')).toBe(1))
    await drop('/a/one.txt', '/a/two.png', '/a/three.md')
    await answer('one')
    await answer('two')
    await answer('three')
    await waitFor(() => expect(result.current.attachments).toHaveLength(3))
    act(() => result.current.remove('1-1'))
    expect(deleted).toEqual(['1-1'])
    expect(result.current.previews).toEqual({})
    let taken: ReturnType<typeof result.current.take> = []
    act(() => void (taken = result.current.take()))
    expect(taken.map((t) => [t.attachment.name, t.doc.sections[0].text])).toEqual([
      ['one.txt', 'one'],
      ['three.md', 'three'],
    ])
    expect(result.current.attachments).toEqual([])
    expect(deleted).toEqual(['1-1'])
  })
})
