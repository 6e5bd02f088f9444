// The page's side of the shared command list: the typed bridge declares
// exactly the commands, argument keys, replies and event payloads of
// config/commands.json. Read from bridge.ts's own declarations, so a
// name or key typed on the page and missing from the list fails here.

import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import ts from 'typescript'
import { describe, expect, it } from 'vitest'

interface Contract {
  commands: Record<string, { args: Record<string, string>; result: string; native?: boolean }>
  replies: Record<string, string[]>
  events: Record<string, string[] | string | null>
}

const read = (relative: string) => readFileSync(fileURLToPath(new URL(relative, import.meta.url)), 'utf8')
const contract = JSON.parse(read('../../config/commands.json')) as Contract
const source = ts.createSourceFile('bridge.ts', read('./bridge.ts'), ts.ScriptTarget.ES2022, true)

const interfaces = new Map<string, ts.InterfaceDeclaration>()
source.forEachChild((node) => {
  if (ts.isInterfaceDeclaration(node)) interfaces.set(node.name.text, node)
})

const nameOf = (member: ts.TypeElement) => {
  const name = member.name!
  return ts.isStringLiteral(name) || ts.isIdentifier(name) ? name.text : name.getText(source)
}
const members = (name: string) => {
  const found = interfaces.get(name)
  if (!found) throw new Error(`bridge.ts declares no interface ${name}`)
  return found.members.filter(ts.isPropertySignature)
}
/** The keys of a type literal, an interface, or none for `NoArgs`/`null`. */
const keysOf = (type: ts.TypeNode | undefined): string[] | string | null => {
  if (!type) return null
  if (ts.isTypeLiteralNode(type)) return type.members.filter(ts.isPropertySignature).map((m) => nameOf(m) + (m.questionToken ? '?' : ''))
  const text = type.getText(source)
  if (text === 'null' || text === 'NoArgs') return text === 'null' ? null : []
  if (text === 'string') return 'string'
  return members(text).map((m) => nameOf(m) + (m.questionToken ? '?' : ''))
}
const field = (literal: ts.TypeNode | undefined, key: string) =>
  literal && ts.isTypeLiteralNode(literal) ? literal.members.filter(ts.isPropertySignature).find((m) => nameOf(m) === key)?.type : undefined
const flat = (text: string) => text.replace(/\s+/g, ' ').trim()

describe('the typed bridge against config/commands.json', () => {
  const commands = members('Commands')

  it('declares every listed command and no other', () => {
    expect(commands.map(nameOf).sort()).toEqual(Object.keys(contract.commands).sort())
  })

  it.each(Object.entries(contract.commands))('%s: its argument keys and types, and its reply', (name, listed) => {
    const declared = commands.find((m) => nameOf(m) === name)?.type
    const args = field(declared, 'args')
    expect(keysOf(args)).toEqual(Object.keys(listed.args))
    for (const [key, type] of Object.entries(listed.args))
      expect(flat(field(args, key.replace(/\?$/, ''))!.getText(source))).toBe(type)
    const result = flat(field(declared, 'result')!.getText(source))
    expect(result).toBe(listed.result === 'bytes' ? 'ArrayBuffer' : listed.result)
  })

  it.each(Object.entries(contract.replies))('the reply %s has the listed keys in order', (name, keys) => {
    expect(members(name).map(nameOf)).toEqual(keys)
  })

  it('declares every listed event with its payload keys, and no other', () => {
    const events = members('Events')
    expect(events.map(nameOf).sort()).toEqual(Object.keys(contract.events).sort())
    for (const event of events) expect([nameOf(event), keysOf(event.type)]).toEqual([nameOf(event), contract.events[nameOf(event)]])
  })

  it('names every reply type a command lists', () => {
    const named = Object.values(contract.commands).flatMap((c) => c.result.split(' | ')).filter((t) => /^[A-Z]/.test(t))
    for (const type of named) expect(Object.keys(contract.replies)).toContain(type)
  })
})
