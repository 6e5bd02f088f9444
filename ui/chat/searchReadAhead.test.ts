import { renderHook } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { datesMadeIn } from '../test/dates'
import { forgetSearch, hasReading, listedWord, readingIsCurrent, searchConversations, searchDateLabel, searchReadSoFar } from './search'
import { listPlacesAhead, RESUME_AFTER_MS, SearchReadAhead, useSearchReadAhead, type SliceScheduler } from './searchReadAhead'
import type { Conversation } from './types'

/** Slices run only when the test says so, one task at a time, each given its budget. */
class StepScheduler implements SliceScheduler {
  pending: { slice: (budgetMs: number) => void; delayMs: number }[] = []

  schedule(slice: (budgetMs: number) => void, delayMs: number) {
    const task = { slice, delayMs }
    this.pending.push(task)
    return () => {
      this.pending = this.pending.filter((t) => t !== task)
    }
  }

  /** Runs the next slice; false when none is planned. */
  step(budgetMs = 8): boolean {
    const task = this.pending.shift()
    task?.slice(budgetMs)
    return task !== undefined
  }

  /** Runs slices until none is planned; answers how many ran. */
  drain(): number {
    let n = 0
    while (this.step()) if (++n > 10_000) throw new Error('the read-ahead never ends')
    return n
  }
}

function chat(id: string, title: string, contents: string[]): Conversation {
  return { id, title, createdAt: 0, updatedAt: 0, messages: contents.map((content, i) => ({ id: `${id}-${i}`, role: i % 2 ? 'assistant' : 'user', content })) }
}

const history = () =>
  Array.from({ length: 30 }, (_, i) => chat(`c${i}`, `Chat ${i}`, [`Question ${i} about Tea`, `An answer on teapots, number ${i}`]))

let clock = 0
beforeEach(() => {
  forgetSearch()
  // Every look at the clock takes 3 ms: a slice of 8 ms reads a few conversations.
  clock = 0
  vi.spyOn(performance, 'now').mockImplementation(() => (clock += 3))
})
afterEach(() => {
  vi.restoreAllMocks()
})

const readCount = (list: Conversation[]) => list.filter(hasReading).length

describe('the search read-ahead', () => {
  it('reads the whole list in short slices, each a task of its own', () => {
    const scheduler = new StepScheduler()
    const reader = new SearchReadAhead(scheduler)
    const list = history()
    reader.follow(list)
    expect(readCount(list)).toBe(0)
    expect(scheduler.pending).toHaveLength(1)
    scheduler.step()
    const afterOne = readCount(list)
    expect(afterOne).toBeGreaterThan(0)
    expect(afterOne).toBeLessThan(list.length)
    expect(scheduler.drain()).toBeGreaterThan(3)
    expect(list.every(readingIsCurrent)).toBe(true)
    expect(reader.done).toBe(true)
    expect(scheduler.pending).toHaveLength(0)
    // The rows' date forms are made with the first pass, not on the first keystroke.
    const labels: string[] = []
    expect(datesMadeIn(() => labels.push(searchDateLabel(Date.UTC(2020, 0, 3, 12)), searchDateLabel(Date.now() - 9 * 86_400_000)))).toBe(0)
    expect(labels[0]).toMatch(/2020/)
    expect(labels[1]).not.toMatch(/Today|Yesterday/)
  })

  it('reads nothing while a reply streams, also as the list changes, and resumes a moment after it ends', () => {
    const scheduler = new StepScheduler()
    const reader = new SearchReadAhead(scheduler)
    let list = history()
    reader.follow(list)
    scheduler.step()
    const before = readCount(list)
    reader.setStreaming(true)
    expect(scheduler.pending).toHaveLength(0)
    // Every streamed piece replaces the conversation being written.
    for (const piece of ['Once', 'Once upon', 'Once upon a time']) {
      list = list.map((c, i) => (i === 0 ? { ...c, messages: [...c.messages.slice(0, 2), { id: 'r', role: 'assistant', content: piece }] } : c))
      reader.follow(list)
      expect(scheduler.pending).toHaveLength(0)
    }
    expect(readCount(list)).toBe(before)
    expect(reader.done).toBe(false)

    reader.setStreaming(false)
    expect(scheduler.pending.map((t) => t.delayMs)).toEqual([RESUME_AFTER_MS])
    scheduler.drain()
    expect(list.every(readingIsCurrent)).toBe(true)
  })

  it('a slice already planned when a reply starts reads nothing', () => {
    const scheduler = new StepScheduler()
    const reader = new SearchReadAhead(scheduler)
    const list = history()
    reader.follow(list)
    const planned = scheduler.pending[0]
    reader.setStreaming(true)
    planned.slice(8)
    expect(readCount(list)).toBe(0)
  })

  it('after the read-ahead, a streamed reply, a rename, a reload and a delete are found without reading the rest again', () => {
    const scheduler = new StepScheduler()
    const reader = new SearchReadAhead(scheduler)
    const list = history()
    reader.follow(list)
    scheduler.drain()

    const [first, second, removed, fourth, ...rest] = list
    const replied = { ...first, messages: [...first.messages, { id: 'new', role: 'assistant' as const, content: 'Brew it with Oolong leaves' }] }
    const renamed = { ...second, title: 'Kettle maintenance' }
    // Read again from its file: new objects, the same texts.
    const reloaded = structuredClone(fourth)
    const changed = [replied, renamed, reloaded, ...rest]
    const lowerCasing = vi.spyOn(String.prototype, 'toLowerCase')
    reader.follow(changed)
    scheduler.drain()
    // The new reply and the new title; the 27 others are taken as they were read.
    expect(lowerCasing.mock.calls.length).toBeLessThanOrEqual(2)
    lowerCasing.mockRestore()

    expect(changed.every(readingIsCurrent)).toBe(true)
    expect(hasReading(removed)).toBe(false)
    expect(searchReadSoFar(changed, 'oolong').map((h) => [h.conversationId, h.messageId])).toEqual([['c0', 'new']])
    expect(searchReadSoFar(changed, 'kettle').map((h) => h.conversationId)).toEqual(['c1'])
    expect(searchReadSoFar(changed, 'chat 2')).toEqual(searchConversations(changed, 'chat 2'))
    expect(searchReadSoFar(changed, 'chat 2').map((h) => h.conversationId)).not.toContain('c2')
  })

  it('a list emptied at once forgets every reading', () => {
    const scheduler = new StepScheduler()
    const reader = new SearchReadAhead(scheduler)
    const list = history()
    reader.follow(list)
    scheduler.drain()
    reader.follow([])
    scheduler.drain()
    expect(readCount(list)).toBe(0)
    expect(reader.done).toBe(true)
  })

  it('stopped and followed again with the same list, it goes on where it was', () => {
    const scheduler = new StepScheduler()
    const reader = new SearchReadAhead(scheduler)
    const list = history()
    reader.follow(list)
    scheduler.step()
    reader.stop()
    expect(scheduler.pending).toHaveLength(0)
    reader.follow(list)
    scheduler.drain()
    expect(list.every(readingIsCurrent)).toBe(true)
  })
})

describe('useSearchReadAhead', () => {
  it('asks for the history only when it can read it: not for each piece of a streaming reply, then once at its end', () => {
    let asked = 0
    const snapshot = (list: Conversation[]) => ({
      get conversations() {
        asked++
        return list
      },
    })
    const { rerender, unmount } = renderHook(({ value, streaming }) => useSearchReadAhead(value, streaming), {
      initialProps: { value: snapshot(history()), streaming: false },
    })
    expect(asked).toBe(1)
    rerender({ value: snapshot(history()), streaming: true })
    for (let piece = 0; piece < 5; piece++) rerender({ value: snapshot(history()), streaming: true })
    expect(asked).toBe(1)
    rerender({ value: snapshot(history()), streaming: false })
    expect(asked).toBe(2)
    unmount()
  })
})

describe('listing the places of the word being typed', () => {
  const listedCount = (list: Conversation[], word: string) => list.filter((c) => listedWord(c) === word).length

  it('lists the last word of the query in every read conversation, a few per slice, however long the slice offered', () => {
    const scheduler = new StepScheduler()
    const list = history()
    searchConversations(list, 'about teap')
    listPlacesAhead(list, 'about teap', scheduler)
    expect(listedCount(list, 'teap')).toBe(0)
    // Each look at the clock takes 3 ms: a slice of at most 8 ms lists three.
    scheduler.step(50)
    expect(listedCount(list, 'teap')).toBe(3)
    scheduler.drain()
    expect(listedCount(list, 'teap')).toBe(list.length)
    expect(scheduler.pending).toHaveLength(0)
  })

  it('stops when told, and lists nothing for a short word or a conversation not read as it stands', () => {
    const scheduler = new StepScheduler()
    const list = history()
    searchConversations(list, 'tea')
    const stop = listPlacesAhead(list, 'tea', scheduler)
    scheduler.step()
    stop()
    expect(scheduler.pending).toHaveLength(0)
    expect(listedCount(list, 'tea')).toBe(3)

    const changed = list.map((c, i) => (i === 5 ? { ...c, title: 'Renamed' } : c))
    listPlacesAhead(changed, 'teapots', scheduler)
    scheduler.drain()
    expect(listedWord(changed[5])).toBeNull()
    expect(listedCount(changed, 'teapots')).toBe(list.length - 1)
    listPlacesAhead(list, 'te', scheduler)
    scheduler.drain()
    expect(list.filter((c) => listedWord(c) === 'te')).toHaveLength(0)
  })
})
