import './styles/index.css'
import { startPage } from './shell/start'
import { pageStorage } from './shell/storage'

const container = document.getElementById('root')
// The web view's local storage, taken once here and handed down.
if (container) startPage(container, pageStorage())
